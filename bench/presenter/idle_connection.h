// A connection that sends nothing: it only makes the presenter see a live stream.
#pragma once

#include "connection/connection_slot.h"

namespace pelsar::bench {

// Stands in for a stream connection by ignoring its input and answering at once. The send methods
// drop their arguments and return a value-initialised result, and the class has no fields, so
// calls leave no trace and may come in any order. The presenter benchmark puts one in the
// connection slot before it starts the presenter.
class IdleConnection final : public stream::Connection {
  public:
    void stop() override {}
    // Returns a value-initialised Rtt as the expected value, not the error, so callers take the
    // path for a known round-trip time.
    tl::expected<Rtt, stream::StreamConnectionError> estimated_rtt() const override {
        return Rtt{};
    }
    SendResult send_mouse_move(std::int16_t, std::int16_t) const override { return {}; }
    SendResult send_mouse_position(std::int16_t, std::int16_t, std::int16_t,
                                   std::int16_t) const override {
        return {};
    }
    SendResult send_mouse_button(std::uint8_t, std::uint8_t) const override { return {}; }
    SendResult send_keyboard_event(std::int16_t, std::uint8_t, std::uint8_t) const override {
        return {};
    }
    SendResult send_scroll(std::int8_t) const override { return {}; }
    SendResult send_high_res_scroll(std::int16_t) const override { return {}; }
    SendResult send_hscroll(std::int8_t) const override { return {}; }
    SendResult send_high_res_hscroll(std::int16_t) const override { return {}; }
    SendResult send_controller_state(std::uint8_t, std::uint16_t, std::uint32_t, std::uint8_t,
                                     std::uint8_t, std::int16_t, std::int16_t, std::int16_t,
                                     std::int16_t) const override {
        return {};
    }
    SendResult send_controller_arrival(std::uint8_t, std::uint16_t, std::uint8_t, std::uint32_t,
                                       std::uint16_t) const override {
        return {};
    }
};

}  // namespace pelsar::bench
