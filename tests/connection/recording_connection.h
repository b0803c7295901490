// A connection that records every input send as a line of text, for the presenter and input
// tests: "key 0x41 3 0", "button 7 1", "move 3 -2", ...
#pragma once

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connection/engine.h"

namespace pelsar::testing {

// Each method takes the mutex, so a test may read the lines while another thread is still sending.
class SendLog {
  public:
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    // Returns a copy made under the lock; a reference would let a later add() move the lines while
    // the caller walks them.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Each send turns its arguments into one line and passes it to put(). The log is shared, so a test
// that keeps its own pointer can read it after the connection is gone.
class RecordingConnection final : public stream::Connection {
  public:
    // With refuse_high_res set, both high-resolution sends fail while the notch sends still
    // record, so a caller that falls back shows up as a plain scroll or hscroll line.
    explicit RecordingConnection(std::shared_ptr<SendLog> log, bool refuse_high_res = false)
        : log_(std::move(log)), refuse_high_res_(refuse_high_res) {}
    void stop() override {}
    tl::expected<Rtt, stream::StreamConnectionError> estimated_rtt() const override {
        return Rtt{};
    }
    SendResult send_mouse_move(std::int16_t dx, std::int16_t dy) const override {
        return put(fmt::format("move {} {}", dx, dy));
    }
    SendResult send_mouse_position(std::int16_t x, std::int16_t y, std::int16_t w,
                                   std::int16_t h) const override {
        return put(fmt::format("position {} {} {} {}", x, y, w, h));
    }
    SendResult send_mouse_button(std::uint8_t action, std::uint8_t button) const override {
        return put(fmt::format("button {} {}", action, button));
    }
    SendResult send_keyboard_event(std::int16_t key, std::uint8_t action,
                                   std::uint8_t modifiers) const override {
        // The width of 4 includes the 0x, so key 5 prints as 0x05. The 8-bit arguments print as
        // numbers, since fmt treats only plain char as a character.
        return put(fmt::format("key {:#04x} {} {}", key, action, modifiers));
    }
    SendResult send_scroll(std::int8_t notches) const override {
        return put(fmt::format("scroll {}", notches));
    }
    SendResult send_high_res_scroll(std::int16_t amount) const override {
        // Checked before put(), so a refused call leaves no line in the log.
        if (refuse_high_res_)
            return tl::unexpected(stream::StreamConnectionError::of(
                stream::StreamConnectionError::Kind::NotSupportedOnHost));
        return put(fmt::format("hiscroll {}", amount));
    }
    SendResult send_hscroll(std::int8_t notches) const override {
        return put(fmt::format("hscroll {}", notches));
    }
    SendResult send_high_res_hscroll(std::int16_t amount) const override {
        if (refuse_high_res_)
            return tl::unexpected(stream::StreamConnectionError::of(
                stream::StreamConnectionError::Kind::NotSupportedOnHost));
        return put(fmt::format("hihscroll {}", amount));
    }
    SendResult send_controller_state(std::uint8_t n, std::uint16_t mask, std::uint32_t buttons,
                                     std::uint8_t lt, std::uint8_t rt, std::int16_t lx,
                                     std::int16_t ly, std::int16_t rx,
                                     std::int16_t ry) const override {
        // Mask and buttons are in hex, the rest in decimal: pad 0 with mask 1, buttons 0x1000 and
        // a full right trigger gives "state 0 0x1 0x1000 0 255 0 0 0 0".
        return put(fmt::format("state {} {:#x} {:#x} {} {} {} {} {} {}", n, mask, buttons, lt, rt,
                               lx, ly, rx, ry));
    }
    SendResult send_controller_arrival(std::uint8_t n, std::uint16_t mask, std::uint8_t type,
                                       std::uint32_t buttons, std::uint16_t caps) const override {
        return put(fmt::format("arrival {} {:#x} {} {:#x} {}", n, mask, type, buttons, caps));
    }

  private:
    // Can append from a const method because log_ points to a non-const SendLog; the pointer must
    // not be null.
    SendResult put(std::string line) const {
        log_->add(std::move(line));
        return {};
    }
    std::shared_ptr<SendLog> log_;
    bool refuse_high_res_;
};

}  // namespace pelsar::testing
