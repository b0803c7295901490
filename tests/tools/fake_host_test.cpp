/*
 * Checks the fake host both in process and as a separate program. The in-process tests start a
 * host and look at its ports, its config and the bind addresses it accepts. The last test forks
 * the program, reads the key=value lines it prints, connects to a port named there and ends it
 * with SIGTERM.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <map>

#include "fake_host.h"

using pelsar::fakehost::FakeHost;

namespace {

int connect_loopback(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(s);
        return -error;
    }
    return s;
}

}  // namespace

TEST(FakeHost, OffersAClosingAndARefusingPort) {
    auto host = FakeHost::start({.app_version = "7.1.415.0"});
    ASSERT_TRUE(host) << host.error();
    EXPECT_EQ((*host)->config().app_version, "7.1.415.0");
    EXPECT_EQ(connect_loopback((*host)->unreachable_port()), -ECONNREFUSED);
    const int s = connect_loopback((*host)->closing_port());
    ASSERT_GE(s, 0);
    char byte;
    // Zero bytes means the host ended the connection in order; a reset would give -1.
    EXPECT_EQ(::recv(s, &byte, 1, 0), 0);
    ::close(s);
    EXPECT_EQ((*host)->rtsp_session_url(48010), "rtsp://127.0.0.1:48010");
}

TEST(FakeHost, StaysOnLoopback) {
    for (const char* address : {"0.0.0.0", "192.0.2.2", "not an address"}) {
        EXPECT_FALSE(FakeHost::start({.bind_address = address})) << address;
    }
    EXPECT_TRUE(FakeHost::start({.bind_address = "127.0.0.2"}));
}

TEST(FakeHost, ProgramPrintsItsPortsAndEndsOnSigterm) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::execl(FAKE_HOST_PROGRAM, FAKE_HOST_PROGRAM, "--app-version", "3.20.4.14", nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    FILE* lines = ::fdopen(out[0], "r");
    std::map<std::string, std::string> values;
    char line[256];
    // Stops at four keys, since the program keeps running and its pipe stays open.
    while (values.size() < 4 && std::fgets(line, sizeof line, lines) != nullptr) {
        std::string text(line);
        const auto eq = text.find('=');
        if (eq != std::string::npos)
            values[text.substr(0, eq)] = text.substr(eq + 1, text.size() - eq - 2);
    }
    EXPECT_EQ(values["app-version"], "3.20.4.14");
    EXPECT_EQ(values["address"], "127.0.0.1");
    const int s = connect_loopback(static_cast<std::uint16_t>(std::stoi(values["closing-port"])));
    EXPECT_GE(s, 0);
    if (s >= 0) ::close(s);
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::fclose(lines);
    // The program has to handle SIGTERM itself; death by the signal would make this false.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
