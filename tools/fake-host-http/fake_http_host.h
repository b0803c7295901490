// The HTTP and HTTPS side of the fake streaming host: server information for each host kind, the
// application list, launch, resume and cancel. HTTPS uses its own self-signed certificate,
// requests a client certificate and records it; the paired-only endpoints answer only clients
// whose certificate is in the set of paired certificates. Faults (an HTTP status, an oversized
// body, a delay) can be set per path for the transport tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace pelsar::fake_host {

enum class HostKind { GameStream, Sunshine, Apollo, FoundationSunshine };
std::optional<HostKind> host_kind_from_name(std::string_view name);

struct FakeApp {
    std::uint32_t id = 0;
    std::string title;
    bool hdr = false;
};

struct HttpHostConfig {
    HostKind kind = HostKind::Sunshine;
    std::string host_name = "pelsar-fake-host";
    std::string bind_address = "127.0.0.1";
    std::uint16_t http_port = 0;   // 0: any free port
    std::uint16_t https_port = 0;  // 0: any free port
    std::vector<FakeApp> apps = {{881448767, "Desktop", false}, {1093255277, "Steam Big Picture", true}};
};

struct RecordedRequest {
    bool https = false;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<std::uint8_t> client_certificate;  // DER; empty when none was presented

    const std::string* value(std::string_view key) const;
};

struct Fault {
    int http_status = 200;
    std::string body;               // replaces the answer when not empty
    std::size_t filler_bytes = 0;   // an answer of this many bytes instead
    std::chrono::milliseconds delay{0};
};

class FakeHttpHost {
public:
    static tl::expected<std::unique_ptr<FakeHttpHost>, std::string> start(HttpHostConfig config);
    ~FakeHttpHost();
    FakeHttpHost(const FakeHttpHost&) = delete;
    FakeHttpHost& operator=(const FakeHttpHost&) = delete;

    std::uint16_t http_port() const { return http_port_; }
    std::uint16_t https_port() const { return https_port_; }
    const std::vector<std::uint8_t>& certificate_der() const { return certificate_der_; }

    void add_paired_certificate(std::vector<std::uint8_t> der);
    void set_current_game(std::uint32_t app_id);
    std::uint32_t current_game() const;
    void set_fault(std::string path, Fault fault);
    void clear_faults();
    std::vector<RecordedRequest> requests() const;

    // One answer for a request (exposed for the program's own loop and for tests).
    struct Answer {
        int status = 200;
        std::string body;
    };
    Answer answer(const RecordedRequest& request);

private:
    explicit FakeHttpHost(HttpHostConfig config);
    void serve(int listener, bool https);
    void handle(int fd, bool https);
    std::string serverinfo_xml(bool paired) const;

    HttpHostConfig config_;
    int http_listener_ = -1;
    int https_listener_ = -1;
    int stop_fd_ = -1;
    std::uint16_t http_port_ = 0;
    std::uint16_t https_port_ = 0;
    void* tls_ = nullptr;  // SSL_CTX
    std::vector<std::uint8_t> certificate_der_;
    std::string unique_id_;

    mutable std::mutex mutex_;
    std::set<std::vector<std::uint8_t>> paired_;
    std::uint32_t current_game_ = 0;
    std::map<std::string, Fault> faults_;
    std::vector<RecordedRequest> requests_;

    std::thread http_thread_;
    std::thread https_thread_;
};

}  // namespace pelsar::fake_host
