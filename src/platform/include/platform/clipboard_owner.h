// Notices changes of the X clipboard without reading it: a count of the CLIPBOARD selection's
// changes of owner, taken from the X server's XFixes events on a connection of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tl/expected.hpp>

namespace pelsar::platform {

class ClipboardOwnerWatch {
  public:
    // Opens the default display ($DISPLAY).
    static tl::expected<std::unique_ptr<ClipboardOwnerWatch>, std::string> open();
    ~ClipboardOwnerWatch();
    ClipboardOwnerWatch(const ClipboardOwnerWatch&) = delete;
    ClipboardOwnerWatch& operator=(const ClipboardOwnerWatch&) = delete;

    // Takes the events that have arrived (without waiting) and returns the count; never 0.
    // One thread at a time.
    std::uint32_t sequence();

  private:
    struct Impl;
    explicit ClipboardOwnerWatch(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace pelsar::platform
