// What a program started during a stream inherits: a whole stream against the fake host (its
// HTTP side, RTSP, the control channel, video) with the transfer side channel to the fake agent,
// then a stand-in browser started by the launcher that reports the descriptors it holds.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "account/browser.h"
#include "channel_services.h"
#include "core/connection.h"
#include "fake_agent.h"
#include "joined_host.h"
#include "stream/session.h"
#include "stream/tessaline_engine.h"
#include "stream_fixture.h"
#include "transfer/transfer.h"

namespace pelsar::stream {
namespace {

namespace fs = std::filesystem;

std::set<int> open_descriptors() {
    std::set<int> fds;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        fds.insert(std::stoi(e.path().filename().string()));
    }
    return fds;
}

// Descriptors opened since `before` that a started program would inherit; with `network_only`
// only IP sockets.
std::vector<std::string> inheritable_since(const std::set<int>& before, bool network_only = false) {
    std::vector<std::string> found;
    for (int fd : open_descriptors()) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (before.contains(fd) || flags < 0 || (flags & FD_CLOEXEC)) continue;
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        const bool ip = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
                        (local.ss_family == AF_INET || local.ss_family == AF_INET6);
        if (network_only && !ip) continue;
        std::error_code ec;
        found.push_back(std::to_string(fd) + " -> " +
                        fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string() +
                        (ip ? " (ip)" : ""));
    }
    return found;
}

// An address of this process's own on loopback, so parallel runs each have their port 47988.
std::string own_address() {
    const int pid = static_cast<int>(::getpid());
    return "127." + std::to_string(30 + (pid >> 16) % 200) + "." +
           std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(1 + (pid & 0xFF) % 250);
}

struct ChildDescriptors : ::testing::Test {
    TransferCore transfer_;  // goes last, after the manager's threads
    const std::string address = own_address();
    fs::path dir = fs::temp_directory_path() / ("pelsar-children-" + std::to_string(::getpid()));
    testing::JoinedHost host;
    std::vector<std::string> during_request;  // inheritable descriptors while /launch is asked
    std::set<int> before = open_descriptors();
    std::unique_ptr<fake_agent::FakeAgent> agent;
    std::shared_ptr<testing::PhaseLog> phases = std::make_shared<testing::PhaseLog>();
    std::shared_ptr<StreamManager> manager;
    StreamTarget target;

    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir);
        host.on_launch = [this] {
            // The client's request is open now. Its connection is checked; libcurl's own wake-up
            // pair (AF_UNIX) has no close-on-exec option: the launcher closes it in its children.
            during_request = inheritable_since(before, true);
        };
        host.start(address, phases);
        std::string error;
        agent = fake_agent::FakeAgent::start({.bind_address = address}, &error);
        ASSERT_TRUE(agent) << error;
        target.host = address;
        target.port = host.http->http_port();
        target.width = 1280;
        target.height = 720;

        StreamManagerParts parts =
            testing::fake_parts(std::make_shared<testing::ChannelServices>(transfer_));
        parts.stream_dir = dir / "stream";
        parts.emit_phase = [log = phases](const StreamPhase& p) { log->record(p); };
        parts.engine = *tessaline_engine();
        auto sessions = host_session_parts();
        parts.open_session = std::move(sessions.open_session);
        parts.pair_with_pin = std::move(sessions.pair_with_pin);
        parts.end_host_session = std::move(sessions.end_host_session);
        manager = std::make_shared<StreamManager>(std::move(parts));
    }
    void TearDown() override {
        stop_stream(*manager, false, std::nullopt, std::nullopt);
        manager->retire_threads();
        transfer_.join_upload_thread();
        tessaline::core::retire_termination_thread();
        fs::remove_all(dir);
    }
};

// The numbers the stand-in browser wrote, once it has closed its end.
std::string read_report(int fifo) {
    std::string text;
    char buf[256];
    while (true) {
        pollfd p{fifo, POLLIN, 0};
        if (::poll(&p, 1, 30'000) <= 0) return text + "(no answer)";
        const ssize_t n = ::read(fifo, buf, sizeof buf);
        if (n <= 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

TEST_F(ChildDescriptors, ABrowserStartedDuringAStreamHoldsOnlyItsStandardStreams) {
    auto started = start_stream(manager, target, manager->capture_start_epoch());
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_EQ(phases->events().back(), R"({"phase":"live"})");
    ASSERT_TRUE(
        agent->wait_until([](const auto& a) { return a.connected(); }, std::chrono::seconds(10)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!transfer_.connected() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(transfer_.connected());

    // Every descriptor the stream opened, the host request's included, is close-on-exec.
    {
        std::lock_guard lock(host.mutex);
        EXPECT_THAT(during_request, ::testing::IsEmpty());
    }
    EXPECT_THAT(inheritable_since(before), ::testing::IsEmpty());

    // One that is not (a library's, say) still stays out of the browser.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    const fs::path fifo = dir / "report";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto opened = account::open_with_candidates({{{FD_REPORT, fifo.string()}, std::nullopt}},
                                                "https://example.invalid/");
    ::close(stray);
    ASSERT_TRUE(opened) << opened.error();
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(read_report(reader), "0 1 2 ");
    ::close(reader);
}

}  // namespace
}  // namespace pelsar::stream
