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

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string user_agent(const UpdaterConfig& config) {
    return "pelsar-desktop/" + config.current_version;
}

struct Response {
    long status = 0;
    std::string body;
    std::optional<std::uint64_t> total;
    std::string error;
};

// One GET with the facility's settings; `sink` takes the body as it arrives when given.
Response get(const UpdaterConfig& config, const std::string& url, const char* accept, bool bounded,
             const ChunkSink* sink) {
    Response r;
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) {
        r.error = "could not create a request";
        return r;
    }
    struct Context {
        Response* r;
        const ChunkSink* sink;
        CURL* curl;
        bool total_read = false;
    } ctx{&r, sink, curl.get()};
    std::unique_ptr<curl_slist, ListFree> headers(
        curl_slist_append(nullptr, (std::string("Accept: ") + accept).c_str()));
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    const std::string agent = user_agent(config);
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    if (config.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, config.ca_file->c_str());
    if (bounded) {
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(config.check_timeout.count()));
    } else {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, config.stall_bytes);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(config.stall_time.count()));
    }
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ctx);
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* user) -> size_t {
            auto* x = static_cast<Context*>(user);
            if (!x->total_read) {
                x->total_read = true;
                curl_easy_getinfo(x->curl, CURLINFO_RESPONSE_CODE, &x->r->status);
                curl_off_t length = -1;
                if (curl_easy_getinfo(x->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
                        CURLE_OK &&
                    length >= 0)
                    x->r->total = static_cast<std::uint64_t>(length);
            }
            const bool success = x->r->status >= 200 && x->r->status <= 299;
            if (x->sink && success) (*x->sink)(std::string_view(data, n), x->r->total);
            x->r->body.append(data, n);
            return n;
        });
    const CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
    return r;
}

}  // namespace

tl::expected<std::optional<UpdateRecord>, std::string> check_for_update(
    const UpdaterConfig& config) {
    const std::string url = fill_placeholders(config.endpoint, config.target, config.arch);
    if (!url.starts_with("https://"))
        return tl::unexpected(std::string("the update endpoint must use https"));
    Response r = get(config, url, "application/json", true, nullptr);
    if (!r.error.empty()) return tl::unexpected(r.error);
    if (r.status == 204) return std::optional<UpdateRecord>{};
    if (r.status < 200 || r.status > 299)
        return tl::unexpected("the release server answered status " + std::to_string(r.status));
    return read_manifest(config, r.body);
}

tl::expected<std::string, std::string> download_update(const UpdaterConfig& config,
                                                       const UpdateRecord& record,
                                                       const ChunkSink& on_chunk) {
    if (!record.url.starts_with("https://"))
        return tl::unexpected(std::string("the download address must use https"));
    Response r = get(config, record.url, "application/octet-stream", false, &on_chunk);
    // A redirect that was not followed (to a refused scheme, or one too many) leaves its 3xx as
    // the status; the server did not fail the download, so the refusal is what is reported.
    const bool redirect_refused = !r.error.empty() && r.status >= 300 && r.status <= 399;
    if (r.status != 0 && !redirect_refused && (r.status < 200 || r.status > 299))
        return tl::unexpected("Download request failed with status: " + std::to_string(r.status) +
                              " " + soup_status_get_phrase(static_cast<guint>(r.status)));
    if (!r.error.empty()) return tl::unexpected(r.error);
    if (auto ok = verify_update_signature(r.body, record.signature, config.pubkey); !ok)
        return tl::unexpected(ok.error());
    return std::move(r.body);
}

}  // namespace pelsar::account
