/*
 * Talks to the release server: one request asks for the manifest of a newer release, another
 * fetches the installer. Both go through Request, which sets up a curl handle completely in open,
 * then performs once and hands over a Response. During the transfer curl calls back into on_body,
 * which enforces the size limit, feeds the progress sink and collects the body. The public
 * functions then turn the status, the transfer error and the signature check into one result, and
 * nothing but https is accepted.
 */
#include "account/updater.h"

#include <curl/curl.h>
#include <libsoup/soup.h>
#include <sys/socket.h>

#include <memory>

#include "account/minisign.h"
#include "base/utf8.h"

namespace pelsar::account {
namespace {

// Connections made close-on-exec (curl's own sockets are not): the installer and the browsers
// never inherit one.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The pointer type selects the overload, so a single deleter serves both transfer handles and
// parsed addresses.
struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string user_agent(const UpdaterConfig& config) {
    return "pelsar-desktop/" + config.current_version;
}

// `error` describes a transfer that broke off; an HTTP failure such as 404 leaves it empty and
// shows in `status` alone. A status of 0 means no response was received.
struct Response {
    long status = 0;
    std::string body;
    std::optional<std::uint64_t> total;
    std::string error;
};

// One GET with the facility's settings, made and checked before anything is sent.
class Request {
  public:
    // `limit` bounds the body; `sink` takes it as it arrives when given.
    static tl::expected<std::unique_ptr<Request>, std::string> open(
        const UpdaterConfig& config, const std::string& url, const char* accept, bool bounded,
        std::uint64_t limit, const ChunkSink* sink) {
        // Lives on the heap because curl keeps its address for the write callback, so the object
        // must not move between open and perform.
        std::unique_ptr<Request> r(new Request());
        r->curl_.reset(curl_easy_init());
        if (!r->curl_) return tl::unexpected(std::string("could not create a request"));
        r->limit_ = limit;
        // Held without ownership: the sink must outlive perform.
        r->sink_ = sink;
        r->agent_ = user_agent(config);
        r->headers_.reset(curl_slist_append(nullptr, (std::string("Accept: ") + accept).c_str()));
        if (!r->headers_) return tl::unexpected(std::string("could not create a request"));
        CURL* c = r->curl_.get();
        CURLcode rc = CURLE_OK;
        // After the first option that fails the rest are skipped, so the check at the end reports
        // the original error.
        auto set = [&](CURLoption option, auto value) {
            if (rc == CURLE_OK) rc = curl_easy_setopt(c, option, value);
        };
        set(CURLOPT_URL, url.c_str());
        set(CURLOPT_PROTOCOLS_STR, "https");
        set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
        set(CURLOPT_FOLLOWLOCATION, 1L);
        set(CURLOPT_MAXREDIRS, 10L);
        set(CURLOPT_HTTPHEADER, r->headers_.get());
        set(CURLOPT_USERAGENT, r->agent_.c_str());
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_OPENSOCKETFUNCTION, open_socket);
        if (config.ca_file) set(CURLOPT_CAINFO, config.ca_file->c_str());
        // A manifest check gets a deadline for the whole transfer. An installer may rightly take
        // long, so its download is ended for staying below a minimum speed for too long instead.
        if (bounded) {
            set(CURLOPT_TIMEOUT_MS, static_cast<long>(config.check_timeout.count()));
        } else {
            set(CURLOPT_LOW_SPEED_LIMIT, config.stall_bytes);
            set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(config.stall_time.count()));
        }
        set(CURLOPT_WRITEDATA, r.get());
        set(CURLOPT_WRITEFUNCTION, &Request::on_body);
        if (rc != CURLE_OK) return tl::unexpected(std::string(curl_easy_strerror(rc)));
        return r;
    }

    Response perform() {
        CURL* c = curl_.get();
        const CURLcode rc = curl_easy_perform(c);
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response_.status);
        // Stopping from the callback also makes curl report a write error, so the more precise
        // size message has to be looked at first.
        if (!too_large_.empty()) {
            response_.error = too_large_;
        } else if (rc != CURLE_OK) {
            response_.error = curl_easy_strerror(rc);
        }
        return std::move(response_);
    }

  private:
    Request() = default;

    static size_t on_body(char* data, size_t, size_t n, void* user) {
        auto* self = static_cast<Request*>(user);
        Response& r = self->response_;
        // The headers are complete by the first body chunk, so status and length are read once
        // here. The status cannot wait for perform, since the checks below depend on it. curl
        // gives -1 for an unknown length, which leaves `total` empty.
        if (!self->total_read_) {
            self->total_read_ = true;
            curl_easy_getinfo(self->curl_.get(), CURLINFO_RESPONSE_CODE, &r.status);
            curl_off_t length = -1;
            if (curl_easy_getinfo(self->curl_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
                    CURLE_OK &&
                length >= 0)
                r.total = static_cast<std::uint64_t>(length);
        }
        const bool success = r.status >= 200 && r.status <= 299;
        // Past the limit, or announced past it, the transfer stops before the body grows.
        if (success && ((r.total && *r.total > self->limit_) || r.body.size() + n > self->limit_)) {
            // With a limit of 1000 bytes and 900 collected, a chunk of 200 ends the transfer and
            // is not appended, while a chunk of 100 still fits. Returning 0 for a chunk that holds
            // data makes curl abort.
            self->too_large_ =
                "the response is larger than " + std::to_string(self->limit_) + " bytes";
            return 0;
        }
        // The sink gets chunks of successful answers alone, so an error page does not count as
        // progress.
        if (self->sink_ && success) (*self->sink_)(std::string_view(data, n), r.total);
        r.body.append(data, n);
        return n;
    }

    std::unique_ptr<CURL, CurlFree> curl_;
    std::unique_ptr<curl_slist, ListFree> headers_;
    std::string agent_;
    std::uint64_t limit_ = 0;
    const ChunkSink* sink_ = nullptr;
    bool total_read_ = false;
    std::string too_large_;
    Response response_;
};

}  // namespace

std::optional<std::string> endpoint_error(const std::string& endpoint) {
    std::unique_ptr<CURLU, CurlFree> url(curl_url());
    if (!url) return std::string("could not read the address");
    // The flag lets schemes that curl cannot transfer pass the parse, so this judges the form of
    // the address and callers test for https themselves.
    const CURLUcode rc =
        curl_url_set(url.get(), CURLUPART_URL, endpoint.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return std::string(curl_url_strerror(rc));
    return std::nullopt;
}

tl::expected<std::optional<UpdateRecord>, CheckFailure> check_for_update(
    const UpdaterConfig& config) {
    const auto set_up_failure = [](std::string text) {
        return tl::unexpected(CheckFailure{CheckFailure::Stage::SetUp, std::move(text)});
    };
    const auto check_failure = [](std::string text) {
        return tl::unexpected(CheckFailure{CheckFailure::Stage::Check, std::move(text)});
    };
    const std::string url = fill_placeholders(config.endpoint, config.target, config.arch);
    if (!url.starts_with("https://")) return set_up_failure("the update endpoint must use https");
    // The running version is what every release is compared with.
    if (!context::parse_semver(config.current_version))
        return set_up_failure("the running version is not a semantic version: " +
                              config.current_version);
    auto request = Request::open(config, url, "application/json", true, kManifestLimit, nullptr);
    if (!request) return set_up_failure(request.error());
    Response r = (*request)->perform();
    if (!r.error.empty()) return check_failure(r.error);
    // No content means there is no newer release: a success holding an empty optional, not a
    // failure.
    if (r.status == 204) return std::optional<UpdateRecord>{};
    if (r.status < 200 || r.status > 299)
        return check_failure("the release server answered status " + std::to_string(r.status));
    auto record = read_manifest(config, r.body);
    if (!record) return check_failure(record.error());
    return std::move(*record);
}

tl::expected<std::string, std::string> download_update(const UpdaterConfig& config,
                                                       const UpdateRecord& record,
                                                       const ChunkSink& on_chunk) {
    if (!record.url.starts_with("https://"))
        return tl::unexpected(std::string("the download address must use https"));
    auto request = Request::open(config, record.url, "application/octet-stream", false,
                                 config.installer_limit, &on_chunk);
    if (!request) return tl::unexpected(request.error());
    Response r = (*request)->perform();
    // A redirect that was not followed (to a refused scheme, or one too many) leaves its 3xx as
    // the status; the server did not fail the download, so the refusal is what is reported.
    const bool redirect_refused = !r.error.empty() && r.status >= 300 && r.status <= 399;
    // The HTTP status is reported ahead of a transfer error, so a 404 whose body also broke off
    // still reads as a 404. Two cases fall through to curl's message: status 0, where no server
    // answered, and a redirect that was refused, such as a 302 leading to plain http.
    if (r.status != 0 && !redirect_refused && (r.status < 200 || r.status > 299))
        return tl::unexpected("Download request failed with status: " + std::to_string(r.status) +
                              " " + soup_status_get_phrase(static_cast<guint>(r.status)));
    if (!r.error.empty()) return tl::unexpected(r.error);
    // The caller receives the bytes only after this check, although the sink has already seen them
    // arrive.
    if (auto ok = verify_update_signature(r.body, record.signature, config.pubkey); !ok)
        return tl::unexpected(ok.error());
    return std::move(r.body);
}

}  // namespace pelsar::account
