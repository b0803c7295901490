// The link's ICE agent (RFC 8445) for one UDP component, without I/O: it owns no socket and
// reads no clock. The caller hands it received STUN messages and the current instant, asks it
// for the next packet to send, the next event and the next instant it wants to be woken at.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "link/address.h"
#include "link/candidate.h"
#include "link/stun.h"

namespace pelsar::link {

using Instant = std::chrono::steady_clock::time_point;

enum class IceState { New, Checking, Connected, Completed, Disconnected };
std::string_view ice_state_name(IceState state);

struct IceCredentials {
    std::string ufrag;  // 16 characters
    std::string pass;   // 22 characters
};

// Fresh credentials from the system's random source, drawn from a-z and A-Z without w/W and
// the digits.
IceCredentials random_ice_credentials();

struct Transmit {
    std::vector<std::uint8_t> bytes;
    SocketAddress destination;
};

struct IceEvent {
    enum class Kind { StateChanged, PairNominated } kind;
    IceState state = IceState::New;  // StateChanged
    SocketAddress local;             // PairNominated
    SocketAddress remote;
};

enum class Nomination { Regular, Aggressive };

class IceAgent {
  public:
    // The desktop is controlling, the machine's side controlled.
    IceAgent(bool controlling, IceCredentials local);

    bool controlling() const { return controlling_; }
    const IceCredentials& local_credentials() const { return local_; }
    // Controlling side only: put USE-CANDIDATE on every check instead of nominating one pair.
    void set_nomination(Nomination nomination) { nomination_ = nomination; }
    void set_tie_breaker(std::uint64_t value) { tie_breaker_ = value; }

    // Host and server-reflexive candidates; a reflexive one needs its base.
    tl::expected<void, std::string> add_local_candidate(Candidate candidate);
    const std::vector<Candidate>& local_candidates() const { return local_candidates_; }

    void set_remote_credentials(std::string ufrag, std::string pass);
    // Relay candidates and other components are not paired.
    void add_remote_candidate(Candidate candidate);

    void handle_timeout(Instant now);
    std::optional<Instant> poll_timeout() const;
    std::optional<Transmit> poll_transmit();
    std::optional<IceEvent> poll_event();

    // Whether `message` is for this agent: a request with our username and integrity, or a
    // response to one of our checks with the peer's integrity.
    bool accepts(const stun::Message& message) const;
    void handle_message(const stun::Message& message, const SocketAddress& source,
                        const SocketAddress& destination, Instant now);

    IceState state() const { return state_; }
    std::size_t pair_count() const { return pairs_.size(); }

  private:
    enum class PairState { Frozen, Waiting, InProgress, Succeeded, Failed };
    struct Pair {
        std::size_t local;   // index into local_candidates_: the base the check leaves from
        std::size_t remote;  // index into remote_candidates_
        std::uint64_t priority = 0;
        PairState state = PairState::Frozen;
        bool use_candidate = false;        // the check in flight carries USE-CANDIDATE
        bool sent_controlling = false;     // the role the check in flight claimed
        bool nominate_on_success = false;  // controlled: the peer nominated it before success
        bool nominated = false;
        std::optional<std::size_t> valid_local;  // the local candidate the peer saw
        std::vector<std::uint8_t> request;
        stun::TransactionId transaction{};
        int transmissions = 0;
        std::chrono::milliseconds rto{0};
        Instant retransmit_at{};
    };

    std::string foundation_of(const Pair& pair) const;
    std::uint64_t pair_priority(const Candidate& local, const Candidate& remote) const;
    void add_pair(std::size_t local, std::size_t remote);
    std::optional<std::size_t> local_base_for(const IpAddress& ip) const;
    std::optional<std::size_t> find_pair(std::size_t local, std::size_t remote) const;
    void send_check(std::size_t pair, Instant now);
    void handle_request(const stun::Message& message, const SocketAddress& source, Instant now);
    void handle_response(const stun::Message& message, const SocketAddress& source, Instant now);
    void respond(const stun::Message& request, const SocketAddress& source);
    void respond_error(const stun::Message& request, const SocketAddress& source, int code,
                       std::string_view reason, const std::vector<std::uint16_t>& unknown = {});
    void switch_role();
    void trigger(std::size_t pair);
    void nominate(std::size_t pair);
    void maybe_nominate(Instant now);
    void update_state();
    void set_state(IceState state);
    bool has_pending_pair() const;

    bool controlling_;
    IceCredentials local_;
    std::uint64_t tie_breaker_;
    Nomination nomination_ = Nomination::Regular;
    std::optional<IceCredentials> remote_;
    std::vector<Candidate> local_candidates_;
    std::vector<Candidate> remote_candidates_;
    std::vector<Pair> pairs_;  // the check list (at most 100), in the order the pairs were formed
    std::deque<std::size_t> triggered_;
    std::map<stun::TransactionId, std::size_t> in_flight_;  // our checks -> pair
    std::deque<Transmit> transmits_;
    std::deque<IceEvent> events_;
    IceState state_ = IceState::New;
    bool started_ = false;
    std::optional<Instant> next_check_;
    std::optional<Instant> nominate_by_;  // regular nomination: the latest instant to pick
    bool nominating_ = false;             // controlling: a USE-CANDIDATE check is out
    std::optional<std::size_t> selected_;
    std::uint32_t prflx_count_ = 0;
};

}  // namespace pelsar::link
