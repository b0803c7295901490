// A private X server (Xvfb) and session bus for one test process, so GUI tests run the same on
// a desktop, in CI without a display and as root.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pelsar::testing {

class XSession {
  public:
    // Starts both and points DISPLAY, DBUS_SESSION_BUS_ADDRESS and the XDG folders at them.
    XSession();
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    const std::string& display() const { return display_; }
    const std::filesystem::path& home() const { return home_; }

  private:
    pid_t xvfb_ = -1;
    pid_t dbus_ = -1;
    bool ok_ = false;
    std::string error_;
    std::string display_;
    std::filesystem::path home_;
};

struct Screenshot {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;  // 0xRRGGBB, rows from the top
    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// Reads a rectangle of the root window back from the X server.
Screenshot grab_screen(int x, int y, int width, int height);

struct XWindowFacts {
    int x = 0, y = 0, width = 0, height = 0;  // on the root window
    std::string net_wm_name;                  // _NET_WM_NAME, UTF-8
    bool mapped = false;
};
XWindowFacts inspect_window(std::uint64_t xid);

// The children of the root window (with no window manager: the program's toplevels).
std::vector<std::uint64_t> top_level_windows();

}  // namespace pelsar::testing
