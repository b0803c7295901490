// Requests of the host client to the streaming host's HTTP control API: the URLs with their
// client-identification query, the three client set-ups (plain, pairing, pinned) and one GET
// request at a time over libcurl, a new connection for each. The pinned set-up speaks TLS 1.2 or
// 1.3 and accepts exactly the one host certificate that pairing obtained, presenting the client's
// own certificate.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "base/log.h"
#include "launch.h"
#include "query.h"
#include "tessaline/host/errors.h"
#include "tessaline/host/pem.h"
#include "xml.h"

namespace tessaline::host {

inline constexpr std::string_view kDefaultUniqueId = "0123456789ABCDEF";
inline constexpr std::size_t kMaxBodyBytes = 10 * 1024 * 1024;

// Identifies the client in every request of one host-client operation.
struct ClientInfo {
    std::string unique_id;
    Uuid uuid{};

    static ClientInfo make(std::string unique_id);  // a fresh random uuid
};
// The uuid is a random value and shows as redacted.
std::string describe(const ClientInfo& info);

struct RequestUrl {
    std::string text;
    std::size_t query_start = 0;  // index of "?"
    // Scheme, authority and path: what may be logged.
    std::string_view without_query() const { return std::string_view(text).substr(0, query_start); }
};

void append_client_info(Query& query, const ClientInfo& info);

using QueryPairs = std::function<void(Query&)>;
// scheme "://" authority path "?" uniqueid, uuid, then the builder's pairs. The authority is
// taken as given; the URL is checked by curl's URL parser.
tl::expected<RequestUrl, UrlError> build_request(bool https, const ClientInfo& info,
                                                 std::string_view authority, std::string_view path,
                                                 const QueryPairs& pairs = {});
tl::expected<RequestUrl, UrlError> build_serverinfo_request(bool https, const ClientInfo& info,
                                                            std::string_view authority);
tl::expected<RequestUrl, UrlError> build_applist_request(bool https, const ClientInfo& info,
                                                         std::string_view authority);
tl::expected<RequestUrl, UrlError> build_unpair_request(bool https, const ClientInfo& info,
                                                        std::string_view authority);
tl::expected<RequestUrl, UrlError> build_cancel_request(bool https, const ClientInfo& info,
                                                        std::string_view authority);
tl::expected<RequestUrl, UrlError> build_launch_request(bool https, const ClientInfo& info,
                                                        std::string_view authority,
                                                        const LaunchRequest& launch);
tl::expected<RequestUrl, UrlError> build_resume_request(bool https, const ClientInfo& info,
                                                        std::string_view authority,
                                                        const LaunchRequest& launch);
// The pairing phase appends its own pairs.
tl::expected<RequestUrl, UrlError> build_pair_request(bool https, const ClientInfo& info,
                                                      std::string_view authority,
                                                      const QueryPairs& phase_pairs);

// The name of an I/O kind, as the error texts carry it.
std::string_view io_kind_name(IoKind kind);
// From the OS error number first, then curl's result code and text.
std::optional<IoKind> classify_io(int curl_code, long os_errno, std::string_view curl_text);

// The client's certificate (DER) and private key (PKCS#8 DER) offered in TLS.
struct ClientCredentials {
    std::vector<std::uint8_t> certificate;
    std::vector<std::uint8_t> private_key;
};

// One client set-up; immutable once made and shared freely between threads.
struct HostHttpClient {
    std::chrono::milliseconds timeout{10'000};  // the whole request
    std::shared_ptr<const ClientCredentials> credentials;
    std::shared_ptr<const std::vector<std::uint8_t>> pinned;  // the host certificate's DER
};

HostHttpClient plain_http_client_new();    // 10 s, no certificates
HostHttpClient pairing_http_client_new();  // 90 s, no certificates
// 10 s, the client's certificate and key, pinned to the host's certificate.
tl::expected<HostHttpClient, TransportError> with_certificates(const PemBlock& private_key,
                                                               const PemBlock& certificate,
                                                               const PemBlock& server_certificate);

using RequestBuilder = std::function<tl::expected<RequestUrl, UrlError>(
    bool https, const ClientInfo&, std::string_view)>;
template <typename T>
using ResponseParser = std::function<tl::expected<T, ResponseError>(std::string_view)>;

namespace detail {
inline constexpr std::string_view kTarget = "tessaline_common::http::client";
// Builds the URL, sends the GET and reads the body, with the request's log events.
tl::expected<std::string, HttpClientError> fetch(const HostHttpClient& client, bool https,
                                                 const ClientInfo& info, std::string_view hostport,
                                                 const RequestBuilder& builder);
void log_failure(const HttpClientError& error);
}  // namespace detail

// Records print through describe(); the parsed answer is logged at TRACE.
template <typename T>
tl::expected<T, HttpClientError> send_request(bool https, const HostHttpClient& client,
                                              const ClientInfo& info, std::string_view hostport,
                                              std::string_view path, const RequestBuilder& builder,
                                              const ResponseParser<T>& parser) {
    pelsar::log::Span span(https ? "send_https" : "send_http",
                           {pelsar::log::Field{"client_info", describe(info)},
                            pelsar::log::Field{"hostport", std::string(hostport)},
                            pelsar::log::Field{"path", std::string(path)}});
    auto body = detail::fetch(client, https, info, hostport, builder);
    if (!body) return tl::unexpected(body.error());
    auto parsed = parser(*body);
    if (!parsed) {
        HttpClientError error = HttpClientError::parse(std::move(parsed.error()));
        detail::log_failure(error);
        return tl::unexpected(std::move(error));
    }
    if (pelsar::log::enabled(pelsar::log::Level::Trace, detail::kTarget)) {
        pelsar::log::emit(pelsar::log::Level::Trace, detail::kTarget, "parsed response",
                          {pelsar::log::Field{"parsed_response", describe(*parsed)}});
    }
    return std::move(*parsed);
}

template <typename T>
tl::expected<T, HttpClientError> send_http(const HostHttpClient& client, const ClientInfo& info,
                                           std::string_view hostport, std::string_view path,
                                           const RequestBuilder& builder,
                                           const ResponseParser<T>& parser) {
    return send_request<T>(false, client, info, hostport, path, builder, parser);
}

template <typename T>
tl::expected<T, HttpClientError> send_https(const HostHttpClient& client, const ClientInfo& info,
                                            std::string_view hostport, std::string_view path,
                                            const RequestBuilder& builder,
                                            const ResponseParser<T>& parser) {
    return send_request<T>(true, client, info, hostport, path, builder, parser);
}

}  // namespace tessaline::host
