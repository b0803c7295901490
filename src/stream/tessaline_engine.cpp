/*
 * Adapts the tessaline library to the Engine and Connection interfaces, so that callers need not
 * use its types for a running stream. tessaline_engine obtains the library's instance and wraps it
 * in an engine, which passes that instance to each connection it starts. A successful start gives
 * the caller sole ownership of a connection object, whose calls go straight to the library with
 * their arguments and results unchanged.
 */
#include "stream/tessaline_engine.h"

namespace pelsar::stream {
namespace {

// Holds the library's connection by value, so it lives exactly as long as this object. The send
// methods are const and can be called through a const Connection; stop needs a mutable one.
class TessalineConnection final : public Connection {
  public:
    explicit TessalineConnection(tessaline::StreamConnection connection)
        : connection_(std::move(connection)) {}

    // This class declares no destructor that calls stop, so the owner calls it before letting the
    // object go, as stop_retired does.
    void stop() override { connection_.stop(); }
    tl::expected<Rtt, StreamConnectionError> estimated_rtt() const override {
        return connection_.estimated_rtt();
    }
    SendResult send_mouse_move(std::int16_t dx, std::int16_t dy) const override {
        return connection_.send_mouse_move(dx, dy);
    }
    // All four arguments have the same type, so the compiler does not notice a swapped pair; keep
    // the order position first, then width and height.
    SendResult send_mouse_position(std::int16_t x, std::int16_t y, std::int16_t w,
                                   std::int16_t h) const override {
        return connection_.send_mouse_position(x, y, w, h);
    }
    SendResult send_mouse_button(std::uint8_t action, std::uint8_t button) const override {
        return connection_.send_mouse_button(action, button);
    }
    SendResult send_keyboard_event(std::int16_t key_code, std::uint8_t action,
                                   std::uint8_t modifiers) const override {
        return connection_.send_keyboard_event(key_code, action, modifiers);
    }
    // The count is eight bits wide, so a caller must keep it within -128 to 127; the
    // high-resolution variant takes sixteen bits.
    SendResult send_scroll(std::int8_t notches) const override {
        return connection_.send_scroll(notches);
    }
    SendResult send_high_res_scroll(std::int16_t amount) const override {
        return connection_.send_high_res_scroll(amount);
    }
    SendResult send_hscroll(std::int8_t notches) const override {
        return connection_.send_hscroll(notches);
    }
    SendResult send_high_res_hscroll(std::int16_t amount) const override {
        return connection_.send_high_res_hscroll(amount);
    }
    // Nothing is remembered between calls: the buttons, both triggers and both sticks are passed
    // each time, including those that have not changed.
    SendResult send_controller_state(std::uint8_t controller, std::uint16_t active_mask,
                                     std::uint32_t buttons, std::uint8_t left_trigger,
                                     std::uint8_t right_trigger, std::int16_t left_x,
                                     std::int16_t left_y, std::int16_t right_x,
                                     std::int16_t right_y) const override {
        return connection_.send_controller_state(controller, active_mask, buttons, left_trigger,
                                                 right_trigger, left_x, left_y, right_x, right_y);
    }
    SendResult send_controller_arrival(std::uint8_t controller, std::uint16_t active_mask,
                                       std::uint8_t type, std::uint32_t supported_buttons,
                                       std::uint16_t capabilities) const override {
        return connection_.send_controller_arrival(controller, active_mask, type, supported_buttons,
                                                   capabilities);
    }

  private:
    tessaline::StreamConnection connection_;
};

class TessalineEngine final : public Engine {
  public:
    explicit TessalineEngine(std::shared_ptr<tessaline::StreamInstance> instance)
        : instance_(std::move(instance)) {}

    // `start` is taken by value, so its handler, listener, decoder and renderer can be moved on to
    // the library. `instance_` is passed without a move because later starts need it again.
    tl::expected<std::unique_ptr<Connection>, StreamConnectionError> start_connection(
        ConnectionStart start) override {
        auto connection = tessaline::start_stream_connection(
            instance_, start.server, start.config, std::move(start.handler),
            std::move(start.listener), std::move(start.decoder), std::move(start.renderer));
        // The library's error is handed on as it is, and no connection object is made.
        if (!connection) return tl::unexpected(connection.error());
        return std::make_unique<TessalineConnection>(std::move(*connection));
    }
    std::string stage_name(int stage) const override { return tessaline::stage_name_string(stage); }
    std::string launch_query() const override { return tessaline::launch_query_parameters(); }

  private:
    // Shared ownership keeps the instance alive at least as long as the engine.
    std::shared_ptr<tessaline::StreamInstance> instance_;
};

}  // namespace

// A null instance becomes an error here, so an engine made by this function starts with a non-null
// instance and start_connection does not check it again.
tl::expected<std::shared_ptr<Engine>, StreamConnectionError> tessaline_engine() {
    auto instance = tessaline::get_stream_instance();
    if (!instance)
        return tl::unexpected(
            StreamConnectionError::of(StreamConnectionError::Kind::InstanceAquire));
    return std::make_shared<TessalineEngine>(std::move(instance));
}

}  // namespace pelsar::stream
