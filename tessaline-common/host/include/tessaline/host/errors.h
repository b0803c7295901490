// The error of every host-client operation and of pairing, with the English display texts that
// the stream orchestration puts inside its own messages.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tessaline/host/crypto.h"
#include "tessaline/host/stream_check.h"
#include "tessaline/host/transport.h"

namespace tessaline::host {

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
