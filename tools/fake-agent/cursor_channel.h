// The agent's host cursor channel (TCP 47987): on every connection it writes the scripted opening
// lines, then whatever the test sends, as raw bytes; the client never writes on it. One
// connection at a time: a new one replaces the last, whose socket is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace pelsar::fake_agent {

struct CursorChannelConfig {
    std::string bind_address = "127.0.0.1";
    std::uint16_t port = 47987;
    std::string opening;  // raw bytes written on every new connection ("hidden\n", …)
};

class CursorChannel {
  public:
    // Binds and starts listening; the error text when the address cannot be bound.
    static std::unique_ptr<CursorChannel> start(CursorChannelConfig config, std::string* error);
    ~CursorChannel();
    CursorChannel(const CursorChannel&) = delete;
    CursorChannel& operator=(const CursorChannel&) = delete;

    // Writes raw bytes on the current connection; false when there is none or the write failed.
    bool send(const std::string& bytes);
    // A text line ended by a line feed.
    bool send_line(const std::string& text) { return send(text + "\n"); }
    // Closes the current connection from the agent's side.
    void drop_connection();
    // True once the client closed its end of the current connection, false after `timeout`.
    bool wait_closed_by_client(std::chrono::milliseconds timeout);
    int connections() const;
    bool connected() const;
    // Polls `done` every 20 ms until it holds or the time-out passes.
    bool wait_until(const std::function<bool(const CursorChannel&)>& done,
                    std::chrono::milliseconds timeout) const;

  private:
    explicit CursorChannel(CursorChannelConfig config) : config_(std::move(config)) {}
    void accept_loop();

    CursorChannelConfig config_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;

    mutable std::mutex mutex_;
    int client_ = -1;
    int connections_ = 0;
};

}  // namespace pelsar::fake_agent
