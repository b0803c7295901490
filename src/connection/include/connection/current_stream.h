// Which stream is the current one. A start begins a stream and every stop ends it; whatever
// works for one stream (the host cursor and transfer threads, the stall watch, the stop of a
// termination) holds that stream's ticket and runs while the ticket is current. The object also
// keeps what the host cursor channel learned of the current stream: the machine's audio output.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

namespace pelsar::stream {

enum class HostAudioPresence : std::uint8_t { Unknown, Present, Absent };
// "unknown", "present" or "absent": the answer of stream_host_audio.
std::string_view host_audio_text(HostAudioPresence presence);

class CurrentStream;

// One stream's claim on being current. A default ticket is never current. Any thread.
class StreamTicket {
  public:
    StreamTicket() = default;

    bool current() const;
    // Waits up to `limit`, less when the stream ends meanwhile; true while it is still current.
    bool wait_current(std::chrono::steady_clock::duration limit) const;
    // Records the machine's audio output; ignored once the stream is no longer current. True
    // when the record changed.
    bool set_host_audio(HostAudioPresence presence) const;

  private:
    friend class CurrentStream;
    StreamTicket(std::shared_ptr<CurrentStream> owner, std::uint64_t serial)
        : owner_(std::move(owner)), serial_(serial) {}
    std::shared_ptr<CurrentStream> owner_;
    std::uint64_t serial_ = 0;
};

class CurrentStream : public std::enable_shared_from_this<CurrentStream> {
  public:
    // Begins a new stream, which ends the one before; the host audio is unknown again.
    StreamTicket begin();
    // Ends the current stream, if any.
    void end();
    // Ends the ticket's stream only while it is the current one: false when it already ended.
    bool end(const StreamTicket& ticket);

    bool is_current(const StreamTicket& ticket) const;
    // The current stream's host audio; Unknown between streams.
    HostAudioPresence host_audio() const;

  private:
    friend class StreamTicket;
    bool current_locked(const StreamTicket& ticket) const {
        return live_ && ticket.serial_ == serial_;
    }
    void end_locked();

    mutable std::mutex mutex_;
    mutable std::condition_variable ended_;
    std::uint64_t serial_ = 0;  // the latest stream's
    bool live_ = false;         // it has not ended
    HostAudioPresence host_audio_ = HostAudioPresence::Unknown;
};

}  // namespace pelsar::stream
