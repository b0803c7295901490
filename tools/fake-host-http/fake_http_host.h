// The HTTP and HTTPS side of the fake streaming host: server information for each host kind, the
// application list, launch, resume, cancel, the five phases of PIN pairing and /unpair. HTTPS
// uses its own self-signed certificate, requests a client certificate and records it; the
// paired-only endpoints answer only clients whose certificate is in the set of paired
// certificates. Faults (an HTTP status, an oversized body, a delay) can be set per path for the
// transport tests, and one pairing fault at a chosen phase for the pairing tests.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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

#include "host_crypto.h"

namespace pelsar::fakehost {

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
    std::string app_version;       // empty: the kind's usual version; below 7 pairing uses SHA-1
    std::vector<FakeApp> apps = {{881448767, "Desktop", false},
                                 {1093255277, "Steam Big Picture", true}};
    // The HTTP port refuses connections for this long after the start, then accepts.
    std::chrono::milliseconds http_refuses_for{0};
    // /resume answers that it will not resume.
    bool refuse_resume = false;
    // Joins the streaming side for whole sessions: /launch and /resume hand it the request's
    // remote-input key and key id and answer with the session URL it returns; none: the streaming
    // side did not start, and the launch or resume fails. Called under the host's lock.
    std::function<std::optional<std::string>(const std::array<std::uint8_t, 16>& key,
                                             std::uint32_t key_id)>
        on_launch;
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
    std::string body;              // replaces the answer when not empty
    std::size_t filler_bytes = 0;  // an answer of this many bytes instead
    std::chrono::milliseconds delay{0};
};

enum class PairFaultKind {
    Refuse,              // paired 0
    WrongPin,            // the host takes another PIN than the hook gave
    BadSignature,        // phase 3: the proof signature does not match
    ShortAnswer,         // phase 2: 32 bytes decrypted; phase 3: a 15-byte secret
    OddHex,              // phases 1 to 3: the hex text loses its last digit
    ForeignCertificate,  // phase 1: a certificate other than the HTTPS one (signed consistently)
    Reset,               // the connection is reset without an answer
    CloseWithoutAnswer,  // the connection is closed without an answer
    Slow,                // the answer comes after `delay`
};
struct PairFault {
    int phase = 1;
    PairFaultKind kind = PairFaultKind::Refuse;
    std::chrono::milliseconds delay{0};
};

// Asked at phase 1 for the PIN entered on the host; nothing refuses the pairing.
using PinHook = std::function<std::optional<std::string>()>;

// How a pairing run ended as the host saw it: paired at phase 5, or refused by the host, or
// broken off by the client (its /unpair during the run). `why` is empty when paired.
struct PairingOutcome {
    bool paired = false;
    std::string why;
};
using PairingObserver = std::function<void(const PairingOutcome&)>;

class FakeHttpHost {
  public:
    static tl::expected<std::unique_ptr<FakeHttpHost>, std::string> start(HttpHostConfig config);
    ~FakeHttpHost();
    FakeHttpHost(const FakeHttpHost&) = delete;
    FakeHttpHost& operator=(const FakeHttpHost&) = delete;

    std::uint16_t http_port() const { return http_port_; }
    std::uint16_t https_port() const { return https_port_; }
    std::vector<std::uint8_t> certificate_der() const;

    void add_paired_certificate(std::vector<std::uint8_t> der);
    bool is_paired(const std::vector<std::uint8_t>& der) const;
    // Forgets every pairing and keeps its own certificate.
    void forget_paired_certificates();
    void set_pin_hook(PinHook hook);
    // Told of each pairing run's end, on the serving thread, outside the host's lock.
    void set_pairing_observer(PairingObserver observer);
    void set_pair_fault(std::optional<PairFault> fault);
    // A new TLS identity, as after the host software was reinstalled.
    void replace_certificate();
    void set_current_game(std::uint32_t app_id);
    std::uint32_t current_game() const;
    void set_fault(std::string path, Fault fault);
    void clear_faults();
    std::vector<RecordedRequest> requests() const;

    // One answer for a request (exposed for the program's own loop and for tests); /pair answers
    // may call the PIN hook.
    struct Answer {
        enum class Ending { Reply, Reset, Close };
        int status = 200;
        std::string body;
        Ending ending = Ending::Reply;
        std::chrono::milliseconds delay{0};
    };
    Answer answer(const RecordedRequest& request);

  private:
    explicit FakeHttpHost(HttpHostConfig config);
    void serve(int listener, bool https);
    void handle(int fd, bool https);
    std::string serverinfo_xml(bool paired) const;
    Answer pair_answer(const RecordedRequest& request);
    Answer pair_step(const RecordedRequest& request, std::optional<PairingOutcome>& outcome);
    void tell(const std::optional<PairingOutcome>& outcome);
    bool pairing_uses_sha256() const;

    // One client's pairing run, keyed by its unique id.
    struct PairSession {
        std::optional<PeerCertificate> client;
        std::shared_ptr<const HostIdentity> shown;  // the identity sent in phase 1
        Bytes aes_key;
        Bytes server_secret;
        Bytes server_challenge;
        Bytes client_hash;
        int answered = 0;  // the last phase the host answered
    };

    HttpHostConfig config_;
    int http_listener_ = -1;
    int https_listener_ = -1;
    int stop_fd_ = -1;
    std::uint16_t http_port_ = 0;
    std::uint16_t https_port_ = 0;
    void* tls_ = nullptr;  // SSL_CTX; its identity is changed under mutex_
    std::shared_ptr<const HostIdentity> identity_;
    std::string unique_id_;

    mutable std::mutex mutex_;
    std::set<std::vector<std::uint8_t>> paired_;
    std::uint32_t current_game_ = 0;
    std::map<std::string, Fault> faults_;
    std::vector<RecordedRequest> requests_;
    PinHook pin_hook_;
    PairingObserver pairing_observer_;
    std::optional<PairFault> pair_fault_;
    std::map<std::string, PairSession> sessions_;
    std::map<std::string, std::vector<std::uint8_t>> paired_by_id_;

    std::thread http_thread_;
    std::thread https_thread_;
};

}  // namespace pelsar::fakehost
