// The link engine: one thread (`pelsar-link`) that carries one lease's link over the prepared
// UDP socket: ICE to find the path, QUIC with pinned certificates on it, and the forwarding of
// the machine's streaming ports (TCP connections as streams, UDP packets as datagrams).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tl/expected.hpp>
#include <variant>

#include "base/unique_fd.h"
#include "link/address.h"
#include "link/offer.h"
#include "link/prepare.h"
#include "link/quic.h"
#include "link/stun.h"

namespace pelsar::link {

struct LinkError {
    enum class Kind { NoDirectPath, HandshakeRejected, ConnectionLost, Closed, Internal } kind;
    std::string detail;  // HandshakeRejected, ConnectionLost, Internal
};

std::string link_error_text(const LinkError& error);

struct LinkEvent {
    struct Log {
        std::string line;
    };
    struct Connected {
        SocketAddress remote;
        std::chrono::nanoseconds rtt;
    };
    struct TargetUnreachable {
        std::uint16_t port;
        std::string error;
    };
    struct Ended {
        LinkError error;
    };
    std::variant<Log, Connected, TargetUnreachable, Ended> value;
};

// An unbounded channel from the engine thread to one receiver; closed when the sender goes.
class LinkEvents {
  public:
    void send(LinkEvent event);
    void close();
    enum class Wait { Event, Timeout, Closed };
    // The next event, waiting until `deadline` at the most.
    Wait receive(LinkEvent& out, std::chrono::steady_clock::time_point deadline);

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<LinkEvent> queue_;
    bool closed_ = false;
};

// Test hooks of the machine's side (link-peer).
struct EngineOptions {
    std::optional<LinkCertificate> present_instead;  // present another certificate
    bool drop_all = false;                           // drop every datagram received
    CongestionControl congestion = CongestionControl::Bbr;
    std::uint64_t datagram_frame_limit = kDatagramFrameLimit;  // the largest frame announced
    std::chrono::milliseconds status_period{30000};            // between two status lines
    // While it holds true, the link socket reports itself full to the connection's packets.
    std::shared_ptr<std::atomic<bool>> socket_full;
    std::shared_ptr<std::atomic<std::uint64_t>> turns;  // counts the loop's turns
};

// The stop request of one engine: a flag its loop reads every turn, and a descriptor that wakes
// the loop's wait the moment the flag is set.
class LinkStop {
  public:
    LinkStop();
    LinkStop(const LinkStop&) = delete;
    LinkStop& operator=(const LinkStop&) = delete;

    void store(bool stop);
    bool load() const { return flag_.load(); }
    int fd() const { return fd_.get(); }  // readable once stopped; -1 when the system gave none

  private:
    std::atomic<bool> flag_{false};
    UniqueFd fd_;
};

struct LinkHandle {
    std::shared_ptr<LinkStop> stop;
    std::thread thread;
    std::shared_ptr<LinkEvents> events;
};

// Sets the stop flag and joins the engine thread, which has then sent `Ended`.
void stop_link_handle(LinkHandle& handle);

tl::expected<LinkHandle, std::string> start_engine(PreparedLink prepared, const Offer& remote,
                                                   EngineOptions options = {});

// For the fuzz targets: an engine fed datagrams directly, without a thread; what it would send
// is dropped.
class LinkEngine;
class EngineProbe {
  public:
    static tl::expected<EngineProbe, std::string> server(PreparedLink prepared, const Offer& peer);
    // The desktop's side, with its checks sent and its connection begun towards `machine`.
    static tl::expected<EngineProbe, std::string> client(PreparedLink prepared, const Offer& peer,
                                                         const SocketAddress& machine);
    EngineProbe(EngineProbe&&) noexcept;
    ~EngineProbe();
    void receive(std::span<const std::uint8_t> datagram, const SocketAddress& from);
    // The connection id the machine's packets are addressed to (empty without a connection).
    std::vector<std::uint8_t> connection_id() const;
    // The transaction ids of the engine's connectivity checks sent so far, the latest last.
    const std::vector<stun::TransactionId>& checks() const { return checks_; }

  private:
    explicit EngineProbe(std::unique_ptr<LinkEngine> engine);
    void drain(Instant now);
    std::unique_ptr<LinkEngine> engine_;
    std::vector<stun::TransactionId> checks_;
};

}  // namespace pelsar::link
