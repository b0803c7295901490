// A streaming host for tests, on loopback only. It announces a configurable host version and
// serves what a client of that version talks to: the RTSP exchange (TCP, one connection per
// request, plain or AES-GCM framed, or ENet with the DESCRIBE body in a second packet), the
// control stream (ENet with 48 channels, or TCP for hosts below major 5) with its per-generation
// encryption and host messages, the input stream, whose packets it decrypts and records, and
// Opus audio with its FEC (audio_sender.h).
// Two more ports serve the connection tests: one that accepts and closes, one that refuses.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "audio_sender.h"
#include "host_crypto.h"
#include "video_sender.h"

namespace pelsar::fakehost {

struct FakeHostConfig {
    std::string app_version = "7.1.431.-1";  // a Sunshine host
    std::string gfe_version = "3.23.0.74";
    std::string bind_address = "127.0.0.1";
    // Launch's remote-input key and key id: what the client encrypts RTSP, control and input with.
    Key input_key{};
    std::uint32_t input_key_id = 0;
    bool encrypted_rtsp = false;  // hands out an "rtspenc://" session URL
    std::uint32_t connect_data = 0x1234ABCD;
    // DESCRIBE advertising.
    bool offer_rfi = true;
    std::uint32_t encryption_supported = 0;
    std::uint32_t encryption_requested = 0;
    std::string surround_params = "a=fmtp:97 surround-params=642014523";
    // A second surround-params line for the same channel count: the high-quality layout.
    std::string high_quality_surround_params;             // empty: not offered
    std::uint16_t rtsp_port = 0;                          // 0: any free port
    std::uint16_t control_port = 0;                       // 0: any free port (ENet generations)
    std::uint16_t audio_port = 0;                         // 0: any free port
    std::string audio_ping_payload = "AUDIOPINGPAYLOAD";  // empty: the SETUP reply names none
    std::uint16_t video_port = 0;                         // 0: any free port
    VideoSenderConfig video{};
    // Called with each input packet as it is recorded, on the thread that received it.
    std::function<void(const Bytes& packet)> on_input;
};

struct RtspRequest {
    std::string method;
    std::string target;
    std::string protocol;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> header(const std::string& name) const;
};

// One message the client sent on the control stream, decrypted.
struct ControlRecord {
    std::uint16_t type;
    Bytes payload;
    std::uint8_t channel;
    std::chrono::steady_clock::time_point received;
};

// One input packet as the client built it: size field, magic, fields.
struct InputRecord {
    Bytes packet;
    std::uint8_t channel;
};

class FakeHost {
  public:
    static tl::expected<std::unique_ptr<FakeHost>, std::string> start(FakeHostConfig config);
    ~FakeHost();
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    const FakeHostConfig& config() const { return config_; }
    const std::string& address() const { return config_.bind_address; }
    std::uint16_t closing_port() const { return closing_port_; }
    std::uint16_t unreachable_port() const { return unreachable_port_; }
    std::string rtsp_session_url(std::uint16_t port) const;
    // The session URL launch would hand out for this host's RTSP service.
    std::string session_url() const;
    std::uint16_t rtsp_port() const { return rtsp_port_; }
    std::uint16_t control_port() const { return control_port_; }
    VideoSender& video() const { return *video_; }

    std::vector<RtspRequest> rtsp_requests() const;
    std::vector<ControlRecord> control_messages() const;
    std::vector<InputRecord> input_packets() const;
    // Faults the host saw in what the client sent (bad connect data, undecryptable messages).
    std::vector<std::string> faults() const;
    bool start_a_seen() const;
    bool start_b_seen() const;

    // Waits until `done` holds over the host's records, or the time is up; false then.
    bool wait_until(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // Host messages on the control stream (ENet generations from 7).
    void send_termination(std::uint32_t reason, bool long_form);
    void send_rumble(std::uint16_t controller, std::uint16_t low, std::uint16_t high);
    void send_rumble_triggers(std::uint16_t controller, std::uint16_t left, std::uint16_t right);
    void send_hdr_mode(bool enabled, const std::array<std::uint16_t, 13>& metadata);
    void send_controller_led(std::uint16_t controller, std::uint8_t r, std::uint8_t g,
                             std::uint8_t b);
    void send_control(std::uint16_t type, const Bytes& payload);
    // Ends the control connection from the host's side.
    void disconnect();

    // Audio to the client, in the packet duration, channels and encryption its offer asked for.
    tl::expected<AudioRecord, std::string> send_audio(const AudioPlan& plan);
    AudioSender& audio() { return *audio_; }

    struct Generation;

  private:
    explicit FakeHost(FakeHostConfig config);
    void accept_loop();
    void serve_rtsp_tcp(int client);
    void rtsp_enet_loop();
    void control_enet_loop();
    void control_tcp_loop();
    void input_tcp_loop();
    std::optional<std::string> answer(const RtspRequest& request, std::string* body_out);
    void on_control_message(std::uint16_t type, Bytes payload, std::uint8_t channel);
    void on_input_payload(const Bytes& payload, std::uint8_t channel);
    std::optional<std::pair<std::uint16_t, Bytes>> open_control_packet(const std::uint8_t* data,
                                                                       std::size_t size);
    void fault(std::string text);
    bool v2_control_iv() const;
    VideoSender::Offer video_offer() const;
    Bytes control_iv(std::uint32_t sequence, char direction) const;
    void notify();

    FakeHostConfig config_;
    const Generation* generation_;
    int major_ = 0;
    bool sunshine_ = false;
    int closing_socket_ = -1;
    int unreachable_socket_ = -1;
    int rtsp_socket_ = -1;
    int control_tcp_socket_ = -1;
    int input_tcp_socket_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::uint16_t closing_port_ = 0;
    std::uint16_t unreachable_port_ = 0;
    std::uint16_t rtsp_port_ = 0;
    std::uint16_t control_port_ = 0;
    void* rtsp_enet_ = nullptr;     // ENetHost
    void* control_enet_ = nullptr;  // ENetHost
    void* control_peer_ = nullptr;  // ENetPeer
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::mutex enet_mutex_;  // every call on the control ENet host
    std::vector<RtspRequest> requests_;
    std::vector<ControlRecord> control_;
    std::vector<InputRecord> input_;
    std::vector<std::string> faults_;
    bool start_a_ = false, start_b_ = false;
    std::uint32_t host_sequence_ = 0;
    std::array<std::uint8_t, 16> input_iv_{};
    std::unique_ptr<CbcChain> input_cbc_;
    std::unique_ptr<AudioSender> audio_;
    std::vector<std::thread> threads_;
    std::unique_ptr<VideoSender> video_;
};

}  // namespace pelsar::fakehost
