// The real program with a test page drives link_prepare, link_start and link_close against
// link-peer; the "service" that carries the offers is a small HTTP responder in the test.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>

#include "app/desktop_run.h"
#include "app/test_env.h"
#include "gui/x_session.h"
#include "links/links.h"
#include "peer.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The path is built from the build directory macro, so the fixture program must be built before
// this test runs.
const std::string kFixture =
    std::string(PELSAR_BINARY_DIR) + "/tests/links/pelsar-desktop-link-fixture";

// Answers the page on the development API address: the desktop's offer in, the machine's out,
// and the test's go-ahead.
class OfferService {
  public:
    // The service keeps only a reference to the peer, so the peer must be declared before it and
    // outlive it.
    explicit OfferService(pelsar::links::testing::LinkPeer& peer) : peer_(peer) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Each round of the test binds the same port again. Connections closed by the previous
        // round's service may still linger there, and without this option they could make the bind
        // fail.
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(3001);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
        // The thread starts last, when the socket and ok_ are set. If the bind or listen failed,
        // its first accept fails too and the thread ends, so the destructor can still join it.
        thread_ = std::thread([this] { serve(); });
    }
    // The flag is set first, then the shutdown wakes an accept that is blocking the thread.
    // Without that wake-up the join would wait for one more connection.
    ~OfferService() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    bool ok() const { return ok_; }
    // The test's thread calls this while the service thread may be reading the mode, hence the
    // lock. Until it is called, GET /go is answered with 404.
    void go(std::string mode) {
        std::lock_guard lock(mutex_);
        mode_ = std::move(mode);
    }

  private:
    // Takes one connection at a time: reads one request, answers it and closes. A handler that
    // waits therefore holds up every later request.
    void serve() {
        while (!stop_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string request;
            char buf[8192];
            ssize_t n;
            std::size_t body_at = std::string::npos;
            std::size_t length = 0;
            // A request may arrive in several pieces, so it is collected until the headers and the
            // announced body are there. "GET /go HTTP/1.1" with no headers ends at byte 20: the
            // blank line is found at 16, body_at becomes 20 and length stays 0.
            while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) {
                request.append(buf, static_cast<std::size_t>(n));
                if (body_at == std::string::npos &&
                    (body_at = request.find("\r\n\r\n")) != std::string::npos) {
                    body_at += 4;
                    // Leaving out the first letter accepts it in either case; the text searched
                    // for is 15 characters long, which is the offset to the number. A match at or
                    // after body_at belongs to the body and is ignored.
                    const auto cl = request.find("ontent-Length: ");
                    if (cl != std::string::npos && cl < body_at)
                        length = std::stoul(request.substr(cl + 15));
                }
                if (body_at != std::string::npos && request.size() >= body_at + length) break;
            }
            std::string status = "404 Not Found", body;
            if (request.starts_with("POST /desktop-offer")) {
                auto offer = pelsar::json::parse_strict(request.substr(body_at));
                if (offer) peer_.give(*pelsar::link::offer_from_json(*offer));
                status = "200 OK";
            } else if (request.starts_with("GET /machine-offer")) {
                // machine_offer() waits for the peer's file, so the page may ask before the peer
                // has prepared.
                body =
                    pelsar::json::dump_compact(pelsar::link::offer_to_json(peer_.machine_offer()));
                status = "200 OK";
            } else if (request.starts_with("GET /go")) {
                std::lock_guard lock(mutex_);
                if (!mode_.empty()) {
                    body = mode_;
                    status = "200 OK";
                }
            }
            const std::string answer =
                "HTTP/1.1 " + status +
                "\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain\r\n"
                "Connection: close\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
            ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    pelsar::links::testing::LinkPeer& peer_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string mode_;
    std::thread thread_;
};

TEST(DesktopLink, PageStartsALinkThatForwardsAndTheProgramExitsWithItOrAfterClosingIt) {
    pelsar::testing::XSession x;
    ASSERT_TRUE(x.ok()) << x.error();
    ::setenv("PELSAR_LINK_STUN", "", 1);
    ::setenv("PELSAR_LINK_PROBE", "127.0.0.1", 1);
    const std::string host = pelsar::links::link_host_for("machine-e2e");
    for (const std::string mode : {"close", "exit"}) {
        SCOPED_TRACE(mode);
        // Peer, service and program are new in each round. They are destroyed in reverse order,
        // which frees port 3001 for the next round.
        pelsar::links::testing::LinkPeer peer({"--echo"});
        OfferService service(peer);
        ASSERT_TRUE(service.ok()) << "port 3001 is taken";
        pelsar::test::TempEnv env;
        pelsar::test::DesktopRun run(env, kFixture);
        // The page logs the host only once the link is up, so the echo below must not run before
        // this line appears.
        ASSERT_TRUE(run.wait_log(" INFO ui: host " + host)) << run.log() << run.output();
        EXPECT_EQ(pelsar::links::testing::echo_tcp(host, 48010, "through the link"),
                  "through the link");
        const auto asked = std::chrono::steady_clock::now();
        service.go(mode);
        ASSERT_EQ(run.wait_exit(), 0) << run.log();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 4s);
        const std::string log = run.log();
        EXPECT_THAT(log, HasSubstr(" INFO ui: prepared 1\n"));
        EXPECT_THAT(log, HasSubstr(" INFO link: Link kuruldu lease=lease-e2e ms="));
        EXPECT_THAT(log, ::testing::Not(HasSubstr("kapanış süre sınırını aştı")));
        // Only the "close" round has the page report the closing. The checks on the link's reason
        // and on code 0 at the peer hold for both rounds, so a plain exit must close the link in
        // order too.
        if (mode == "close") EXPECT_THAT(log, HasSubstr(" INFO ui: closed\n"));
        EXPECT_THAT(log, HasSubstr("Link bitti lease=lease-e2e reason=kapatıldı"));
        EXPECT_TRUE(peer.saw("closed (kod 0)")) << peer.all();
    }
}

}  // namespace
