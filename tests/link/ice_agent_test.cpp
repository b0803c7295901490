// Two agents on an in-memory network with an injected clock: loss, delay and a NAT that
// rewrites one side's source address.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <deque>
#include <random>

#include "link/ice_agent.h"

namespace pelsar::link {
namespace {

using namespace std::chrono_literals;

SocketAddress addr(std::uint8_t last, std::uint16_t port) {
    return SocketAddress{IpAddress::v4(10, 0, 0, last), port};
}

Candidate host(SocketAddress a) {
    Candidate c;
    c.address = a;
    c.type = CandidateType::Host;
    return c;
}

// One endpoint as the tests see it: the agent plus what it has reported so far. The agent does no
// I/O of its own, so Network moves its packets and fills the last two fields from its events.
// Tests build this as an aggregate, so the field order matters.
struct Side {
    IceAgent agent;
    SocketAddress socket;  // where the agent's socket is bound
    std::optional<SocketAddress> nominated_remote;
    std::vector<IceState> states;
};

// A datagram in flight. `from` is the address the receiver will see, already rewritten if a NAT
// applies.
struct Packet {
    Instant due;
    std::vector<std::uint8_t> bytes;
    SocketAddress from;
    SocketAddress to;
};

// Joins two agents through a queue and a simulated clock, so seconds of protocol time pass without
// sleeping. It holds references, so both sides must outlive it. Set loss, delay and NAT before
// run(), since they take effect when a packet is sent, not when it arrives.
class Network {
  public:
    Network(Side& a, Side& b) : a_(a), b_(b) {}
    double loss = 0;
    std::chrono::milliseconds delay{5};
    // Packets that leave `a` appear to come from this address (a NAT in front of a).
    std::optional<SocketAddress> nat_for_a;

    // Advances simulated time by `span`, jumping from one event to the next. The first
    // handle_timeout calls start both agents, whose packets the loop then collects. Each round
    // sends, picks the next moment, delivers, fires due timers and gathers events. A second call
    // would carry on from the time the first one reached.
    void run(std::chrono::milliseconds span) {
        const Instant end = now + span;
        a_.agent.handle_timeout(now);
        b_.agent.handle_timeout(now);
        while (now < end) {
            drain(a_, true);
            drain(b_, false);
            // The next moment is the earliest of the end, both timers and every arrival. A timer
            // already overdue is raised to `now` so that the clock cannot run backwards. With a
            // packet due in 5 ms and a timer in 50 ms, the clock moves 5 ms.
            Instant next = end;
            for (Side* s : {&a_, &b_})
                if (auto t = s->agent.poll_timeout(); t && *t < next) next = std::max(*t, now);
            for (const auto& p : wire_) next = std::min(next, p.due);
            now = next;
            // Arrivals come before timers, so an answer landing at the very instant a timer
            // expires is seen first.
            deliver();
            for (Side* s : {&a_, &b_})
                if (auto t = s->agent.poll_timeout(); t && *t <= now) s->agent.handle_timeout(now);
            events(a_);
            events(b_);
        }
    }

    Instant now = Instant{} + 1000s;

  private:
    // Empties the agent's send queue onto the wire. Loss is decided here, once per packet and in
    // both directions. The draw lies in [0, 1), so a loss of 0 drops nothing and 0.2 drops about
    // one packet in five.
    void drain(Side& s, bool is_a) {
        while (auto t = s.agent.poll_transmit()) {
            if (dist_(rng_) < loss) continue;
            SocketAddress from = s.socket;
            if (is_a && nat_for_a) from = *nat_for_a;
            wire_.push_back(Packet{now + delay, std::move(t->bytes), from, t->destination});
        }
    }

    // Hands over every packet that is due. Handling a message cannot add to wire_, because replies
    // stay inside the agent until the next drain(), so the iterator from erase() remains valid
    // throughout the loop.
    void deliver() {
        for (auto it = wire_.begin(); it != wire_.end();) {
            if (it->due > now) {
                ++it;
                continue;
            }
            Packet p = std::move(*it);
            it = wire_.erase(it);
            SocketAddress to = p.to;
            // Routing is by destination address alone. A packet for an address that belongs to
            // neither side vanishes without an error, as it would on a real network.
            Side* dest = nullptr;
            if (to == b_.socket) dest = &b_;
            if (to == a_.socket || (nat_for_a && to == *nat_for_a)) dest = &a_;
            if (!dest) continue;
            // Agents here should emit nothing but well-formed STUN, so a parse failure fails the
            // test. A message the agent does not accept is merely dropped, which keeps the
            // accepts() then handle_message() order.
            auto m = stun::parse(p.bytes);
            ASSERT_TRUE(m) << m.error();
            if (!dest->agent.accepts(*m)) continue;
            // The local address passed on is the bound socket, even when the packet was sent to
            // the NAT's address. An agent behind the NAT therefore has to learn its mapped address
            // from message contents.
            dest->agent.handle_message(*m, p.from, dest->socket, now);
        }
    }

    // Keeps the whole history of states but only the latest nominated remote, so a later
    // nomination replaces an earlier one.
    void events(Side& s) {
        while (auto e = s.agent.poll_event()) {
            if (e->kind == IceEvent::Kind::StateChanged) s.states.push_back(e->state);
            if (e->kind == IceEvent::Kind::PairNominated) s.nominated_remote = e->remote;
        }
    }

    Side& a_;
    Side& b_;
    std::deque<Packet> wire_;
    // The fixed seed gives every Network the same sequence of draws: for a given loss, the nth
    // packet sent always meets the same fate.
    std::mt19937 rng_{7};
    std::uniform_real_distribution<double> dist_{0, 1};
};

struct Pairing {
    Side desktop{IceAgent(true, random_ice_credentials()), addr(1, 5000), {}, {}};
    Side machine{IceAgent(false, random_ice_credentials()), addr(2, 6000), {}, {}};

    // Stands in for signalling. Local candidates are added first because each side then passes on
    // entry 0 of the other agent's own list. Call it before Network::run().
    void exchange(bool add_desktop_candidate = true) {
        ASSERT_TRUE(desktop.agent.add_local_candidate(host(desktop.socket)));
        ASSERT_TRUE(machine.agent.add_local_candidate(host(machine.socket)));
        desktop.agent.set_remote_credentials(machine.agent.local_credentials().ufrag,
                                             machine.agent.local_credentials().pass);
        machine.agent.set_remote_credentials(desktop.agent.local_credentials().ufrag,
                                             desktop.agent.local_credentials().pass);
        desktop.agent.add_remote_candidate(machine.agent.local_candidates()[0]);
        if (add_desktop_candidate)
            machine.agent.add_remote_candidate(desktop.agent.local_candidates()[0]);
    }
};

TEST(IceAgent, NominatesOnePairInEitherRoleAndNominationMode) {
    struct Case {
        const char* name;
        bool desktop_controlling;
        Nomination nomination;
    };
    for (const Case& c : {Case{"regular", true, Nomination::Regular},
                          Case{"aggressive", true, Nomination::Aggressive},
                          Case{"roles swapped", false, Nomination::Regular}}) {
        Side a{IceAgent(c.desktop_controlling, random_ice_credentials()), addr(1, 5000), {}, {}};
        Side b{IceAgent(!c.desktop_controlling, random_ice_credentials()), addr(2, 6000), {}, {}};
        a.agent.set_nomination(c.nomination);
        b.agent.set_nomination(c.nomination);
        ASSERT_TRUE(a.agent.add_local_candidate(host(a.socket)));
        ASSERT_TRUE(b.agent.add_local_candidate(host(b.socket)));
        a.agent.set_remote_credentials(b.agent.local_credentials().ufrag,
                                       b.agent.local_credentials().pass);
        b.agent.set_remote_credentials(a.agent.local_credentials().ufrag,
                                       a.agent.local_credentials().pass);
        a.agent.add_remote_candidate(b.agent.local_candidates()[0]);
        b.agent.add_remote_candidate(a.agent.local_candidates()[0]);
        Network net(a, b);
        net.run(3s);
        EXPECT_EQ(a.agent.state(), IceState::Completed) << c.name;
        EXPECT_EQ(b.agent.state(), IceState::Completed) << c.name;
        EXPECT_EQ(a.nominated_remote, b.socket) << c.name;
        EXPECT_EQ(b.nominated_remote, a.socket) << c.name;
        // At least two states are needed to show that the agent passed through Checking on its way
        // to Completed.
        ASSERT_GE(a.states.size(), 2u);
        EXPECT_EQ(a.states.front(), IceState::Checking) << c.name;
    }
}

// Both agents start in the same role, which is a conflict whichever role it is. The four
// combinations cover both roles and both orders of tie-breaker, so a result that merely favoured
// one side would fail in half of them.
TEST(IceAgent, RoleConflictIsSettledEitherWay) {
    for (const bool both_controlling : {true, false}) {
        for (const bool first_wins : {true, false}) {
            Side a{IceAgent(both_controlling, random_ice_credentials()), addr(1, 5000), {}, {}};
            Side b{IceAgent(both_controlling, random_ice_credentials()), addr(2, 6000), {}, {}};
            // Fixed values make the outcome predictable: with first_wins, 9000 beats 10 and `a`
            // must end up controlling. They are set before any check is sent.
            a.agent.set_tie_breaker(first_wins ? 9000 : 10);
            b.agent.set_tie_breaker(first_wins ? 10 : 9000);
            ASSERT_TRUE(a.agent.add_local_candidate(host(a.socket)));
            ASSERT_TRUE(b.agent.add_local_candidate(host(b.socket)));
            a.agent.set_remote_credentials(b.agent.local_credentials().ufrag,
                                           b.agent.local_credentials().pass);
            b.agent.set_remote_credentials(a.agent.local_credentials().ufrag,
                                           a.agent.local_credentials().pass);
            a.agent.add_remote_candidate(b.agent.local_candidates()[0]);
            b.agent.add_remote_candidate(a.agent.local_candidates()[0]);
            Network net(a, b);
            net.run(4s);
            const std::string name =
                fmt::format("controlling={} first_wins={}", both_controlling, first_wins);
            EXPECT_NE(a.agent.controlling(), b.agent.controlling()) << name;
            // The larger tie-breaker ends controlling.
            EXPECT_EQ(a.agent.controlling(), first_wins) << name;
            EXPECT_EQ(a.agent.state(), IceState::Completed) << name;
            EXPECT_EQ(b.agent.state(), IceState::Completed) << name;
            EXPECT_EQ(a.nominated_remote, b.socket) << name;
        }
    }
}

// At 20% loss each way, a request and its answer both get through only 0.8 × 0.8 = 64% of the
// time, so completing in all five runs depends on retransmission. The eight seconds are simulated.
TEST(IceAgent, NominatesUnderTwentyPercentLoss) {
    int completed = 0;
    for (int run = 0; run < 5; ++run) {
        Pairing p;
        p.exchange();
        Network net(p.desktop, p.machine);
        net.loss = 0.2;
        net.run(8s);
        // Both sides must finish, and on the right address; one side completing alone does not
        // count.
        if (p.desktop.agent.state() == IceState::Completed &&
            p.machine.agent.state() == IceState::Completed &&
            p.desktop.nominated_remote == p.machine.socket)
            ++completed;
    }
    EXPECT_EQ(completed, 5);
}

TEST(IceAgent, PeerReflexivePairBehindANat) {
    Pairing p;
    // The machine only knows the desktop's private address, which it cannot reach.
    p.exchange();
    Network net(p.desktop, p.machine);
    const SocketAddress mapped{IpAddress::v4(203, 0, 113, 9), 40000};
    net.nat_for_a = mapped;
    net.run(5s);
    EXPECT_EQ(p.desktop.agent.state(), IceState::Completed);
    EXPECT_EQ(p.machine.agent.state(), IceState::Completed);
    EXPECT_EQ(p.desktop.nominated_remote, p.machine.socket);
    EXPECT_EQ(p.machine.nominated_remote, mapped);  // learnt from the desktop's checks
    bool prflx = false;
    for (const auto& c : p.desktop.agent.local_candidates())
        prflx |= c.type == CandidateType::PeerReflexive && c.address == mapped;
    EXPECT_TRUE(prflx) << "the desktop learns its mapped address from the answer";
}

// No answer ever comes, so the agent must give up by itself. A timer left armed after that would
// keep waking the caller for nothing.
TEST(IceAgent, WithoutAUsablePairEndsDisconnectedWithNoTimerLeft) {
    Side a{IceAgent(true, random_ice_credentials()), addr(1, 5000), {}, {}};
    ASSERT_TRUE(a.agent.add_local_candidate(host(a.socket)));
    a.agent.set_remote_credentials("abcdabcdabcdabcd", "abcdabcdabcdabcdabcdab");
    a.agent.add_remote_candidate(host(addr(99, 7000)));  // nobody answers there
    Side silent{IceAgent(false, random_ice_credentials()), addr(2, 6000), {}, {}};
    Network net(a, silent);
    net.run(20s);
    EXPECT_EQ(a.agent.state(), IceState::Disconnected);
    EXPECT_FALSE(a.agent.poll_timeout().has_value());
    EXPECT_FALSE(a.nominated_remote.has_value());
}

// Exercises accepts() directly, with no Network. All four messages share one transaction id, so
// the requests differ only in user name or key.
TEST(IceAgent, RefusesMessagesWithoutItsCredentials) {
    Pairing p;
    p.exchange();
    const auto id = stun::random_transaction();
    // The receiver's own fragment comes before the colon. The accepted request ends in "x", which
    // is not the machine's fragment, so this also shows that the second half is not matched here.
    const std::string user = p.desktop.agent.local_credentials().ufrag + ":x";
    auto wrong_key = stun::Writer(stun::kBindingRequest, id)
                         .add_text(stun::kUsername, user)
                         .finish("nope", true);
    auto right = stun::Writer(stun::kBindingRequest, id)
                     .add_text(stun::kUsername, user)
                     .finish(p.desktop.agent.local_credentials().pass, true);
    auto other_user = stun::Writer(stun::kBindingRequest, id)
                          .add_text(stun::kUsername, "someone:x")
                          .finish(p.desktop.agent.local_credentials().pass, true);
    // Signed with the machine's password, the key a genuine answer would carry. It is still
    // refused, because the desktop has sent no request with this id.
    auto stray_answer = stun::Writer(stun::kBindingSuccess, id)
                            .add_xor_address(stun::kXorMappedAddress, p.desktop.socket)
                            .finish(p.machine.agent.local_credentials().pass, true);
    EXPECT_FALSE(p.desktop.agent.accepts(*stun::parse(wrong_key)));
    EXPECT_FALSE(p.desktop.agent.accepts(*stun::parse(other_user)));
    EXPECT_FALSE(p.desktop.agent.accepts(*stun::parse(stray_answer)));
    EXPECT_TRUE(p.desktop.agent.accepts(*stun::parse(right)));
}

TEST(IceAgent, CredentialsAreFreshAndFromTheAlphabet) {
    const auto a = random_ice_credentials();
    const auto b = random_ice_credentials();
    EXPECT_EQ(a.ufrag.size(), 16u);
    EXPECT_EQ(a.pass.size(), 22u);
    EXPECT_NE(a.ufrag, b.ufrag);
    EXPECT_NE(a.pass, b.pass);
    for (char c : a.ufrag + a.pass + b.ufrag + b.pass) {
        // The cast is required: passing a negative char to isalnum is undefined behaviour.
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) && c != 'w' && c != 'W') << c;
    }
}

}  // namespace
}  // namespace pelsar::link
