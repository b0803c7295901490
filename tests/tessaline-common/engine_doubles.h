// Application objects for engine tests: they record what the engine tells them into a journal
// that outlives them, so a test can check the calls and that the objects were released.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tessaline/stream.h"

// Shared by the test and its doubles, so that even a destructor can still write here. Engine
// threads may report while the test reads, hence one mutex for both lists. Nothing is ever
// removed; a test that repeats a scenario needs a new journal to tell the runs apart.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> events;
    // Kept apart from the events, so that positions compare log lines with each other only.
    std::vector<std::string> log;
    int released = 0;

    void add(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    }
    std::vector<std::string> starting_with(const std::string& prefix) {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& e : events) {
            // rfind with position 0 tries the start of the string only. An empty prefix matches
            // every event.
            if (e.rfind(prefix, 0) == 0) out.push_back(e);
        }
        return out;
    }
    // Compares the whole entry, so "failed 4 -1" does not match "failed 4 -10".
    bool has(const std::string& e) {
        std::lock_guard lock(mutex);
        return std::find(events.begin(), events.end(), e) != events.end();
    }
    // Index of a log line, or -1.
    int log_index(const std::string& line) {
        std::lock_guard lock(mutex);
        const auto it = std::find(log.begin(), log.end(), line);
        // Gives the first match when a line occurs more than once. Since -1 is below every real
        // index, check that a line exists before comparing its position.
        return it == log.end() ? -1 : static_cast<int>(it - log.begin());
    }
};

// Plays both application roles in one object, so a single journal shows their calls in order.
// Where there is a hook, the entry is written first and the journal's lock is already released
// when the hook runs; the hook may therefore block, use the journal or stop the connection. Set
// hooks before the start, because they are read without a lock.
class RecordingCallbacks : public tessaline::ConnectionListener,
                           public tessaline::SessionEventHandler {
  public:
    explicit RecordingCallbacks(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
    // This entry is the proof of release that the tests look for; it appears when the last shared
    // reference goes.
    ~RecordingCallbacks() override { journal_->add("released callbacks"); }

    std::function<void(int)> on_stage_starting;
    std::function<void(int)> on_terminated;
    std::function<void()> on_rumble;  // runs inside the rumble call, after it was recorded

    void stage_starting(int stage) override {
        journal_->add("starting " + std::to_string(stage));
        if (on_stage_starting) on_stage_starting(stage);
    }
    void stage_complete(int stage) override { journal_->add("complete " + std::to_string(stage)); }
    void stage_failed(int stage, std::int32_t error) override {
        journal_->add("failed " + std::to_string(stage) + " " + std::to_string(error));
    }
    void connection_started() override { journal_->add("started"); }
    void log_message(const std::string& text) override {
        // Writes to the log list directly, because add() would put the line among the events.
        std::lock_guard lock(journal_->mutex);
        journal_->log.push_back(text);
    }
    void connection_status_update(int status) override {
        journal_->add("status " + std::to_string(status));
    }
    void set_hdr_mode(bool enabled, std::optional<tessaline::HdrMetadata> metadata) override {
        std::string e = std::string("hdr ") + (enabled ? "on" : "off");
        // Without metadata the entry is just "hdr on" or "hdr off"; otherwise the values follow in
        // order, separated by spaces.
        if (metadata) {
            for (const auto v : *metadata) e += " " + std::to_string(v);
        }
        journal_->add(e);
    }
    void rumble(std::uint16_t c, std::uint16_t l, std::uint16_t h) override {
        journal_->add("rumble " + std::to_string(c) + " " + std::to_string(l) + " " +
                      std::to_string(h));
        if (on_rumble) on_rumble();
    }
    void rumble_triggers(std::uint16_t, std::uint16_t, std::uint16_t) override {}
    void set_motion_event_state(std::uint16_t, std::uint8_t type, std::uint16_t) override {
        // Records only the type; the two other arguments are dropped, so a test can't check them
        // here.
        journal_->add("motion " + std::to_string(type));
    }
    void set_adaptive_triggers(std::uint16_t, std::uint8_t, std::uint8_t, std::uint8_t,
                               const std::array<std::uint8_t, 10>&,
                               const std::array<std::uint8_t, 10>&) override {}
    void set_controller_led(std::uint16_t c, std::uint8_t r, std::uint8_t g,
                            std::uint8_t b) override {
        journal_->add("led " + std::to_string(c) + " " + std::to_string(r) + " " +
                      std::to_string(g) + " " + std::to_string(b));
    }
    void connection_terminated(std::int32_t code) override {
        journal_->add("terminated " + std::to_string(code));
        // The hook may stop the connection, so the caller must hold a reference to this object
        // until the call returns.
        if (on_terminated) on_terminated(code);
    }

  private:
    std::shared_ptr<Journal> journal_;
};

// Accepts everything with 0 and does no decoding. Its capabilities are fixed at construction, and
// leaving them out means that it reports none.
class RecordingDecoder : public tessaline::VideoDecoder {
  public:
    RecordingDecoder(std::shared_ptr<Journal> journal,
                     std::optional<tessaline::DecoderCapabilities> caps = {})
        : journal_(std::move(journal)), caps_(caps) {}
    ~RecordingDecoder() override { journal_->add("released decoder"); }
    std::int32_t setup(const tessaline::VideoSetup&) override { return 0; }
    void start() override {}
    std::int32_t submit_decode_unit(const tessaline::DecodeUnit& unit) override {
        // Copies the unit but not the frame bytes: its buffers still point into the core's memory
        // and can be read only as long as that lives.
        last = unit;
        return 0;
    }
    void stop() override {}
    std::uint32_t supported_formats() override { return 0x1; }
    std::optional<tessaline::DecoderCapabilities> capabilities() override { return caps_; }
    std::optional<tessaline::DecodeUnit> last;

  private:
    std::shared_ptr<Journal> journal_;
    std::optional<tessaline::DecoderCapabilities> caps_;
};

// Records what reaches the renderer and plays nothing, so the timestamps can be checked without an
// audio device.
class RecordingRenderer : public tessaline::AudioRenderer {
  public:
    explicit RecordingRenderer(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
    ~RecordingRenderer() override { journal_->add("released renderer"); }
    std::int32_t init(std::uint8_t channels, std::uint16_t mask,
                      const tessaline::OpusMultistreamConfig&) override {
        journal_->add("audio init " + std::to_string(channels) + " " + std::to_string(mask));
        return 0;
    }
    void start() override {}
    void stop() override {}
    void play_sample(std::span<const std::uint8_t> packet,
                     std::chrono::milliseconds timestamp) override {
        // Packet size and then the time in milliseconds: 4 bytes at 10 ms give "sample 4 @10", and
        // a lost packet shows as size 0.
        journal_->add("sample " + std::to_string(packet.size()) + " @" +
                      std::to_string(timestamp.count()));
    }
    // A fixed answer, independent of the channels and mask that init receives.
    std::pair<std::uint32_t, std::uint16_t> audio_configuration() override { return {2, 3}; }

  private:
    std::shared_ptr<Journal> journal_;
};
