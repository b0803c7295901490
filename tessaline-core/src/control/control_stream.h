// The control stream: the connection's message channel with the host over ENet (TCP for hosts
// below major 5), the start messages, host requests handed to the application in order, the
// round-trip estimate, and the video feedback (IDR and invalidation requests, LTR
// acknowledgements, frame FEC status, loss statistics or the periodic message, connection
// quality) that the video side calls.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaline::core {

// Lifecycle, in stage order.
int init_control_stream();
int start_control_stream();
void stop_control_stream();
void destroy_control_stream();

bool hdr_mode_enabled();

// Input packets on the control stream (hosts from major 5). 0 or -1.
int send_input_packet_on_control_stream(const std::uint8_t* packet, std::size_t length,
                                        std::uint8_t channel, std::uint32_t packet_flags,
                                        bool more_data);
void flush_control_stream();

bool send_control_message(std::uint16_t type, std::size_t length, const void* payload,
                          std::uint8_t channel, std::uint32_t packet_flags, bool more_data);
bool control_transaction(std::uint16_t type, std::size_t length, const void* payload,
                         std::uint8_t channel);

bool control_rtt(std::uint32_t* rtt_ms, std::uint32_t* variance_ms);

// Video feedback.
void request_idr_frame();
int request_rfi_range(std::uint32_t first_frame, std::uint32_t last_frame);
void report_frame_received(std::uint32_t frame_number, bool wants_ack);
void queue_frame_fec_status(const std::uint8_t message[21]);
void track_connection_quality(std::uint32_t frame_number);
bool rfi_supported_by_decoder();
bool rfi_usable();

}  // namespace tessaline::core
