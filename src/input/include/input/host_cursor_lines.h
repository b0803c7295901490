// The agent's byte stream on the host cursor channel, cut into lines.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace pelsar::stream {

// A longer line is a read error: an agent cannot grow our memory without bound.
inline constexpr std::size_t kHostCursorMaxLine = 8192;

class HostCursorLines {
  public:
    explicit HostCursorLines(std::function<void(std::string_view)> on_line)
        : on_line_(std::move(on_line)) {}
    // Hands every complete line (without its line feed) on. False on a line that is not UTF-8
    // or longer than the cap: the connection is then closed.
    bool feed(std::string_view bytes);

  private:
    std::function<void(std::string_view)> on_line_;
    std::string pending_;
};

}  // namespace pelsar::stream
