// Our agent against libnice on loopback sockets: both roles, both nomination modes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "link/ice_agent.h"
#include "link/prepare.h"
#include "link/udp_io.h"

namespace pelsar::link {
namespace {

using Clock = std::chrono::steady_clock;

// Owns a helper process that runs libnice and talks in text lines over two pipes. `pending` holds
// bytes already read but not yet returned, since one read may bring part of a line or several.
struct NicePeer {
    pid_t pid = -1;
    int to = -1;
    int from = -1;
    std::string pending;

    // The child gets the pipes as its standard input and output. Each process closes the ends it
    // does not use; a write end left open in the parent would hide the child's exit, because end
    // of file arrives only once every writer has closed.
    NicePeer(bool controlling, bool regular) {
        int in[2], out[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            const std::string path = std::string(PELSAR_BINARY_DIR) + "/tests/link/nice_peer";
            ::execl(path.c_str(), "nice_peer", controlling ? "controlling" : "controlled",
                    regular ? "regular" : "aggressive", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to = in[1];
        from = out[0];
        ::fcntl(from, F_SETFL, O_NONBLOCK);
    }
    // Terminates the child before waiting, so the wait does not depend on it finishing by itself,
    // and reaps it so that no zombie remains between cases.
    ~NicePeer() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        ::close(to);
        ::close(from);
    }
    // The next complete line, waiting up to `wait`.
    std::optional<std::string> line(std::chrono::milliseconds wait) {
        // A fixed deadline, so that output arriving in small pieces cannot extend the wait.
        // Buffered lines are returned before the clock is looked at.
        const auto until = Clock::now() + wait;
        for (;;) {
            if (auto nl = pending.find('\n'); nl != std::string::npos) {
                std::string l = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return l;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            // The cast rounds toward zero, so with a wait of 0 a few microseconds of overrun still
            // count as 0, not negative. The pipe is then polled once without blocking.
            if (left.count() < 0) return std::nullopt;
            pollfd p{from, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buf[4096];
            const auto n = ::read(from, buf, sizeof buf);
            // Zero means the child closed its output. The caller gets nullopt for that, for a read
            // error and for a timeout alike.
            if (n <= 0) return std::nullopt;
            pending.append(buf, static_cast<std::size_t>(n));
        }
    }
    void send(const std::string& text) {
        EXPECT_EQ(::write(to, text.data(), text.size()), ssize_t(text.size()));
    }
};

// Runs in real time over loopback, once per combination of role and nomination mode. The helper
// describes itself first, our agent replies in the same format, and then both run checks until
// each has reported a pair.
TEST(IceAgainstLibnice, BothSidesSelectTheSamePair) {
    if (::access((std::string(PELSAR_BINARY_DIR) + "/tests/link/nice_peer").c_str(), X_OK) != 0)
        GTEST_SKIP() << "libnice helper not built";
    struct Case {
        bool we_control;
        bool regular;
    };
    for (const Case c :
         {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
        const std::string name = std::string(c.we_control ? "we control" : "libnice controls") +
                                 (c.regular ? ", regular" : ", aggressive");
        // The helper takes the opposite role, so no role conflict arises.
        NicePeer nice(!c.we_control, c.regular);
        std::string ufrag, pass;
        std::vector<Candidate> candidates;
        // Reads until "end", or until no complete line arrives for five seconds. Candidate lines
        // our parser refuses are skipped, so at least one usable candidate must remain.
        while (auto l = nice.line(std::chrono::seconds(5))) {
            if (l->starts_with("ufrag ")) ufrag = l->substr(6);
            if (l->starts_with("pass ")) pass = l->substr(5);
            if (l->starts_with("cand ")) {
                auto cand = parse_candidate_line(l->substr(5));
                if (cand) candidates.push_back(*cand);
            }
            if (*l == "end") break;
        }
        ASSERT_FALSE(candidates.empty()) << name;

        UdpSocket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
        // Port 0 lets the kernel choose a free port, and getsockname then tells which. `len` is
        // reset in between because that call reads it as the buffer size.
        sockaddr_storage ss;
        socklen_t len = SocketAddress{IpAddress::v4(127, 0, 0, 1), 0}.to_sockaddr(ss);
        ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
        len = sizeof ss;
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&ss), &len);
        const auto local = *SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);

        IceAgent agent(c.we_control, random_ice_credentials());
        // The regular case leaves the agent's default in place.
        if (!c.regular) agent.set_nomination(Nomination::Aggressive);
        Candidate host;
        host.address = local;
        ASSERT_TRUE(agent.add_local_candidate(host));
        agent.set_remote_credentials(ufrag, pass);
        for (const auto& cand : candidates) agent.add_remote_candidate(cand);
        nice.send("ufrag " + agent.local_credentials().ufrag + "\npass " +
                  agent.local_credentials().pass + "\ncand " +
                  write_candidate_line(agent.local_candidates()[0]) + "\nend\n");

        std::optional<SocketAddress> ours;
        std::optional<std::string> theirs;
        agent.handle_timeout(Clock::now());
        const auto until = Clock::now() + std::chrono::seconds(7);
        // Plays the part Network has in the simulated tests: send what is queued, collect events,
        // feed in one datagram, fire a due timer. It runs until both sides have named a pair,
        // because either may finish first, or until seven seconds have passed.
        while (Clock::now() < until && !(ours && theirs)) {
            while (auto t = agent.poll_transmit())
                testing::send_datagram(socket.get(), t->bytes, t->destination);
            while (auto e = agent.poll_event())
                if (e->kind == IceEvent::Kind::PairNominated) ours = e->remote;
            if (auto got = testing::receive_datagram(socket.get(), 10)) {
                // Datagrams that do not parse or are not accepted are ignored here, without
                // failing the test.
                auto m = stun::parse(got->first);
                if (m && agent.accepts(*m))
                    agent.handle_message(*m, got->second, local, Clock::now());
            }
            if (auto t = agent.poll_timeout(); t && *t <= Clock::now())
                agent.handle_timeout(Clock::now());
            // The zero wait keeps the helper's output from delaying our own packets and timers.
            if (auto l = nice.line(std::chrono::milliseconds(0)); l && l->starts_with("selected "))
                theirs = l->substr(9);
        }
        ASSERT_TRUE(ours) << name;
        ASSERT_TRUE(theirs) << name;
        EXPECT_EQ(agent.state(), IceState::Completed) << name;
        // libnice's local address is our remote one and the other way round.
        EXPECT_EQ(*theirs, ours->to_string() + " " + local.to_string()) << name;
    }
}

}  // namespace
}  // namespace pelsar::link
