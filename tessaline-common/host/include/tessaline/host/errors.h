// The errors of the host client: of every operation, of pairing, of the settings check, and of a
// request (transport, URL, answer), with the English display texts that the stream orchestration
// puts inside its own messages.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tessaline/host/crypto.h"

namespace tessaline::host {

// The errors of the text readers whose failures an answer error carries.
struct IntError;
struct HexError;
struct UuidError;
struct ParseMacError;
struct PemError;

enum class StreamConfigError {
    NotSupportedHdr,
    NotSupported4k,
    NotSupported4kCodecMissing,
    NotSupported4kUpdateGfe,
};
std::string_view message(StreamConfigError e);
std::string_view debug(StreamConfigError e);

// The I/O kind of a failed connection: the connection dropped or was refused. The pairing retry
// of the stream manager asks HostClientError::io_kind for it.
enum class IoKind {
    ConnectionReset,
    ConnectionAborted,
    ConnectionRefused,
    BrokenPipe,
    UnexpectedEof
};

// A failure of the HTTP client itself: name resolution, connecting, TLS, time-out, HTTP protocol,
// an HTTP status of 400 to 599, reading the body.
struct TransportError {
    std::string text;
    std::optional<IoKind> io;
    std::optional<long> http_status;
    bool timed_out = false;

    static TransportError of(std::string text) {
        TransportError e;
        e.text = std::move(text);
        return e;
    }
    std::string message() const;  // the text, with the I/O kind named when there is one
    std::string debug() const;
};

struct UrlError {
    std::string text;
};

// The one error of every answer parser: the XML, the host's status and the fields read from it.
class ResponseError {
  public:
    enum class Kind {
        ParseXmlError,
        InvalidXmlStatusCode,
        XmlRootNotFound,
        XmlTextNotFound,
        DetailNotFound,
        ParseServerStateError,
        ParseServerVersionError,
        ParseServerCodecModeSupport,
        ParseMacError,
        ParseIntError,
        ParseUuidError,
        ParseHexError,
        ParseAddrError,
        ParsePem,
        Utf8Error,
    };

    static ResponseError xml(std::string reader_text);
    static ResponseError status(std::optional<std::string> status_message);
    static ResponseError root_not_found();
    static ResponseError text_not_found(std::string name);
    static ResponseError detail_not_found(std::string name);
    static ResponseError server_state();
    static ResponseError server_version_pattern();
    static ResponseError server_version_int(const IntError& e);
    static ResponseError mac(const ParseMacError& e);
    static ResponseError integer(const IntError& e);
    static ResponseError uuid(const UuidError& e);
    static ResponseError hex(const HexError& e);
    static ResponseError addr(std::string text);
    static ResponseError pem(const PemError& e);
    static ResponseError utf8(std::string text);

    Kind kind() const { return kind_; }
    // The element or attribute name of XmlTextNotFound and DetailNotFound.
    const std::string& name() const { return name_; }
    // The `status_message` of InvalidXmlStatusCode.
    const std::optional<std::string>& status_message() const { return status_message_; }

    std::string message() const;  // the display text
    std::string debug() const;    // the variant name with what it holds

  private:
    ResponseError(Kind kind, std::string detail, std::string detail_debug)
        : kind_(kind), detail_(std::move(detail)), detail_debug_(std::move(detail_debug)) {}
    Kind kind_;
    std::string detail_;        // the inner error's text
    std::string detail_debug_;  // the inner error's diagnostic form
    std::string name_;
    std::optional<std::string> status_message_;
};

class HttpClientError {
  public:
    enum class Kind { Transport, Parse, Http };

    static HttpClientError transport(TransportError e) { return HttpClientError(std::move(e)); }
    static HttpClientError parse(ResponseError e) { return HttpClientError(std::move(e)); }
    static HttpClientError http(UrlError e) { return HttpClientError(std::move(e)); }

    Kind kind() const { return kind_; }
    const TransportError* transport_error() const { return transport_ ? &*transport_ : nullptr; }
    const ResponseError* response_error() const { return response_ ? &*response_ : nullptr; }

    std::string message() const;  // "curl: ...", "parse: ...", "http: ..."
    std::string debug() const;    // "Transport(...)", "Parse(...)", "Http(...)"

  private:
    explicit HttpClientError(TransportError e) : kind_(Kind::Transport), transport_(std::move(e)) {}
    explicit HttpClientError(ResponseError e) : kind_(Kind::Parse), response_(std::move(e)) {}
    explicit HttpClientError(UrlError e) : kind_(Kind::Http), url_(std::move(e)) {}
    Kind kind_;
    std::optional<TransportError> transport_;
    std::optional<ResponseError> response_;
    std::optional<UrlError> url_;
};

class PairingError {
  public:
    enum class Kind { FailedAlreadyInProgress, FailedWrongPin, Failed, Crypto };

    static PairingError of(Kind kind) { return PairingError(kind); }
    static PairingError crypto(ErrorStack stack);

    Kind kind() const { return kind_; }
    const ErrorStack* crypto_error() const { return crypto_ ? &*crypto_ : nullptr; }
    std::string message() const;
    std::string debug() const;

  private:
    explicit PairingError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::optional<ErrorStack> crypto_;
};

// A protocol-engine error carried in the host client's type, kept by its two texts.
struct EngineError {
    std::string message;
    std::string debug;
};

class HostClientError {
  public:
    enum class Kind {
        Tessaline,
        NotPaired,
        StreamConfig,
        Offline,
        Unauthenticated,
        Backend,
        Pairing,
        Poisoned,
        ResumeRefused,
    };

    // A kind that carries no payload. Built only at compile time: naming a kind that needs
    // one (say `of(Kind::Backend)`) does not compile.
    class BareKind {
      public:
        consteval BareKind(Kind kind) : kind_(kind) {  // NOLINT: converts on purpose
            if (kind != Kind::NotPaired && kind != Kind::Offline && kind != Kind::Unauthenticated &&
                kind != Kind::Poisoned && kind != Kind::ResumeRefused) {
                throw "this host client error needs its payload";
            }
        }
        Kind kind() const { return kind_; }

      private:
        Kind kind_;
    };

    static HostClientError of(BareKind kind) { return HostClientError(kind.kind()); }
    static HostClientError tessaline(EngineError e);
    static HostClientError stream_config(StreamConfigError e);
    static HostClientError backend(HttpClientError e);
    // From pairing: the refresh that followed it failed.
    static HostClientError backend(HostClientError e);
    static HostClientError pairing(PairingError e);

    Kind kind() const { return kind_; }
    // Backend around a request error: that error.
    const HttpClientError* request_error() const { return request_.get(); }
    // Backend around a nested host-client error: that error.
    const HostClientError* nested_error() const { return nested_.get(); }
    const PairingError* pairing_error() const { return pairing_.get(); }
    std::optional<StreamConfigError> stream_config_error() const { return stream_config_; }
    // The I/O kind of the transport failure a Backend error holds, nested ones included; none
    // for every other failure.
    std::optional<IoKind> io_kind() const;

    std::string message() const;
    std::string debug() const;

  private:
    explicit HostClientError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::optional<EngineError> engine_;
    std::optional<StreamConfigError> stream_config_;
    std::shared_ptr<const HttpClientError> request_;
    std::shared_ptr<const HostClientError> nested_;
    std::shared_ptr<const PairingError> pairing_;
};

}  // namespace tessaline::host
