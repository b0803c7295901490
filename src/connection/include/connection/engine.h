// The stream manager's view of the protocol engine: one engine that starts connections, and the
// handle of the running connection with its input sends. The program uses the adapter over the
// engine binding (tessaline_engine.h); tests use a fake engine of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "tessaline/stream.h"

namespace pelsar::stream {

using tessaline::StreamConnectionError;

// The running connection. The presenter and the input capture send input through it while it
// sits in the manager's connection slot; the stream stop takes it out and stops it.
class Connection {
  public:
    using Rtt = tessaline::StreamConnection::Rtt;
    using SendResult = tessaline::StreamConnection::SendResult;

    virtual ~Connection() = default;

    // Stops the connection; afterwards no callback of it runs. Destroying a connection that was
    // not stopped stops it the same way.
    virtual void stop() = 0;
    // The engine's round-trip estimate (time, variance); an error when it has none.
    virtual tl::expected<Rtt, StreamConnectionError> estimated_rtt() const = 0;

    virtual SendResult send_mouse_move(std::int16_t dx, std::int16_t dy) const = 0;
    virtual SendResult send_mouse_position(std::int16_t x, std::int16_t y,
                                           std::int16_t reference_width,
                                           std::int16_t reference_height) const = 0;
    // action 7 press, 8 release; button 1 left, 2 middle, 3 right, 4 X1, 5 X2.
    virtual SendResult send_mouse_button(std::uint8_t action, std::uint8_t button) const = 0;
    // key_code a Windows virtual key; action 3 down, 4 up; modifiers 1 Shift, 2 Ctrl, 4 Alt, 8 Win.
    virtual SendResult send_keyboard_event(std::int16_t key_code, std::uint8_t action,
                                           std::uint8_t modifiers) const = 0;
    virtual SendResult send_scroll(std::int8_t notches) const = 0;
    virtual SendResult send_high_res_scroll(std::int16_t amount) const = 0;
    virtual SendResult send_hscroll(std::int8_t notches) const = 0;
    virtual SendResult send_high_res_hscroll(std::int16_t amount) const = 0;
    virtual SendResult send_controller_state(std::uint8_t controller, std::uint16_t active_mask,
                                             std::uint32_t buttons, std::uint8_t left_trigger,
                                             std::uint8_t right_trigger, std::int16_t left_x,
                                             std::int16_t left_y, std::int16_t right_x,
                                             std::int16_t right_y) const = 0;
    virtual SendResult send_controller_arrival(std::uint8_t controller, std::uint16_t active_mask,
                                               std::uint8_t type, std::uint32_t supported_buttons,
                                               std::uint16_t capabilities) const = 0;
};

// What a connection start hands the engine. Ownership of the four application objects passes
// to the engine whatever the result; handler and listener may be one object.
struct ConnectionStart {
    tessaline::ServerInformation server;
    tessaline::StreamConfiguration config;
    std::shared_ptr<tessaline::SessionEventHandler> handler;
    std::shared_ptr<tessaline::ConnectionListener> listener;
    std::unique_ptr<tessaline::VideoDecoder> decoder;
    std::unique_ptr<tessaline::AudioRenderer> renderer;
};

// The one protocol engine of the process.
class Engine {
  public:
    virtual ~Engine() = default;
    // Blocks for the whole set-up; stage and start reports reach the listener on the calling
    // thread meanwhile. ConnectionAlreadyExists while another connection runs.
    virtual tl::expected<std::unique_ptr<Connection>, StreamConnectionError> start_connection(
        ConnectionStart start) = 0;
    // The engine's name of a connection stage (the `detail` of the connecting phase).
    virtual std::string stage_name(int stage) const = 0;
    // The query suffix the engine wants on /launch and /resume.
    virtual std::string launch_query() const = 0;
};

}  // namespace pelsar::stream
