// A streaming host for tests, on loopback only. It announces a configurable host version and
// offers the ports the connection tests need: one that accepts a connection and closes it at
// once, and one that refuses every connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <tl/expected.hpp>

namespace pelsar::fakehost {

struct FakeHostConfig {
    std::string app_version = "7.1.431.-1";  // a Sunshine host
    std::string gfe_version = "3.23.0.74";
    std::string bind_address = "127.0.0.1";
};

class FakeHost {
public:
    static tl::expected<std::unique_ptr<FakeHost>, std::string> start(FakeHostConfig config);
    ~FakeHost();
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    const FakeHostConfig& config() const { return config_; }
    const std::string& address() const { return config_.bind_address; }
    // Accepts each connection and closes it without a word.
    std::uint16_t closing_port() const { return closing_port_; }
    // Bound but never listening: every connection attempt is refused.
    std::uint16_t unreachable_port() const { return unreachable_port_; }
    std::string rtsp_session_url(std::uint16_t port) const;

private:
    explicit FakeHost(FakeHostConfig config) : config_(std::move(config)) {}
    void accept_loop();

    FakeHostConfig config_;
    int closing_socket_ = -1;
    int unreachable_socket_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::uint16_t closing_port_ = 0;
    std::uint16_t unreachable_port_ = 0;
    std::thread acceptor_;
};

}  // namespace pelsar::fakehost
