// What the parts of the transfer module share among themselves: the writer slot, the offer, the
// download and upload handlers the session calls, and the clock uploads wait on.
#pragma once

#include <SDL2/SDL_events.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/unique_fd.h"
#include "connection/current_stream.h"
#include "transfer/transfer.h"
#include "transfer_names.h"
#include "transfer_progress.h"
#include "transfer_wire.h"

namespace pelsar::stream {

inline constexpr std::string_view kTransferLog = "stream.transfer";

// A sender of frames to the running session: a share of its queue.
using FrameSender = std::shared_ptr<FrameQueue>;

// Time as uploads see it; tests put a clock of their own in.
class TransferClock {
  public:
    virtual ~TransferClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

class SteadyTransferClock final : public TransferClock {
  public:
    std::chrono::steady_clock::time_point now() override {
        return std::chrono::steady_clock::now();
    }
    void sleep_for(std::chrono::nanoseconds duration) override {
        std::this_thread::sleep_for(duration);
    }
};

struct ChannelTimes {
    std::chrono::milliseconds connect{2000};
    std::chrono::milliseconds greeting{3000};
    std::chrono::milliseconds session_receive{20000};
    std::chrono::milliseconds send{10000};
    int pause_steps = 30;  // of 100 ms
};

// Where an attempt stands when the test hook sees it: connected and not yet greeted, or greeted
// and its session not yet installed.
enum class AttemptStep { Connected, Greeted };
using AttemptHook = std::function<void(AttemptStep)>;

// The files of the current offer and the number of offers so far, read together so that a
// new count never comes with the previous list.
struct OfferFigures {
    std::size_t offered = 0;
    std::uint64_t offers = 0;
};

// --- The session's writer (transfer_channel.cpp) ---

struct WriterPair {
    FrameSender sender;
    UniqueFd socket;
};

struct ChannelState {
    std::atomic<bool> connected{false};

    std::mutex slot_mutex;
    std::optional<WriterPair> slot;
    // The sockets of attempts greeting or installing their session, so a reset can wake them,
    // and the resets so far, so an attempt that a reset passed before it got here stops.
    std::vector<int> attempts;
    std::uint64_t resets = 0;

    std::mutex host_mutex;
    std::string host;

    std::mutex times_mutex;
    ChannelTimes times;
    AttemptHook attempt_hook;
};

// --- Offer and downloads (transfer_download.cpp) ---

struct IncomingFile {
    UniqueFd folder;  // the Downloads folder, opened once for every name of this file
    std::string staging;
    std::string name;
    UniqueFd file;
    std::uint64_t expected = 0;
    std::uint64_t received = 0;
    std::uint32_t id = 0;
};

struct DownloadState {
    std::deque<std::pair<std::uint32_t, std::uint64_t>> queue;  // not yet requested
    std::optional<IncomingFile> incoming;
    std::uint64_t total_expected = 0;
    std::uint64_t total_received = 0;
    std::uint32_t requested = 0;  // the id a header may name
    std::uint64_t completed = 0;
};

struct Downloads {
    std::mutex offer_mutex;
    std::vector<OfferedFile> offer;
    std::atomic<std::uint64_t> offer_counter{0};

    std::mutex mutex;
    std::optional<DownloadState> state;
};

// --- Uploads and clipboard (transfer_upload.cpp) ---

struct UploadResult {
    std::uint32_t id = 0;
    bool ok = false;
    std::string error;
};

struct SyncState {
    std::vector<std::string> pending_drop;
    std::optional<std::string> last_synced;
    std::uint32_t stored_sequence = 0;  // 0: none
    bool was_in_stream = false;
    std::optional<std::chrono::steady_clock::time_point> left_at;
};

struct Uploads {
    std::atomic<bool> sharing{true};
    std::atomic<bool> cancel_requested{false};
    std::atomic<bool> running{false};

    std::mutex host_clipboard_mutex;
    std::optional<std::string> host_clipboard;

    std::mutex sync_mutex;
    SyncState sync;

    std::mutex result_mutex;
    std::optional<UploadResult> result;

    std::mutex thread_mutex;
    std::thread thread;

    SteadyTransferClock steady;
    std::atomic<TransferClock*> clock{nullptr};  // none: the steady clock
};

struct UploadFile {
    std::filesystem::path path;
    std::uint64_t size;
};

// The whole channel: what TransferChannel shows, and the handlers and state behind it. Its
// threads (the channel thread's body, the send thread, the upload thread) must have ended before
// it goes: the owner resets it, lets the stream's threads end and joins the upload thread.
class TransferCore {
  public:
    ~TransferCore();

    // --- what TransferChannel shows ---
    void reset();
    void run_channel(std::string host, const StreamTicket& stream);
    void join_upload_thread();
    bool connected();
    void start_download();
    void cancel();
    bool is_sending();
    std::size_t send_pending();
    json::Ordered progress_json();
    void accept_dropped_files(LocalClipboard& clipboard, std::span<const SDL_Event> events,
                              bool in_stream);
    void set_clipboard_sharing(bool enabled);
    bool clipboard_sharing();

    // --- the channel (transfer_channel.cpp) ---
    // A share of the running session's queue, or none when no session runs.
    std::optional<FrameSender> writer();
    // The host text of the current stream, for the mark of origin.
    std::string stream_host();
    // Hands one received frame to its handler.
    void dispatch_frame(const TransferFrame& frame);
    // Applies to channel threads started afterwards.
    void set_channel_times_for_testing(const ChannelTimes& times);
    ChannelTimes channel_times();
    // Called on the channel thread at each step of every attempt of channel threads started
    // afterwards, so a test can hold an attempt there.
    void set_attempt_hook_for_testing(AttemptHook hook);

    // --- offer and downloads (transfer_download.cpp) ---
    std::vector<OfferedFile> offer_snapshot();
    void clear_offer();
    OfferFigures offer_figures();
    bool download_active();
    void cancel_download(std::string_view reason);
    void handle_file_offer(std::string_view payload);
    void handle_file_header(std::string_view payload);
    void handle_file_data(std::string_view payload);
    void handle_file_end();
    // A FileResult: a failure while a download runs fails the download; anything else is an
    // upload's result.
    void handle_file_result(std::string_view payload);

    // --- uploads and clipboard (transfer_upload.cpp) ---
    void request_upload_cancel();
    void clear_upload_cancel();
    // True while an upload thread runs: the session then waits through receive time-outs between
    // frames, since the agent may stay quiet until its result.
    bool upload_running();
    void store_upload_result(std::uint32_t id, bool ok, std::string error);
    void handle_clipboard_text(std::string_view payload);
    // Forgets the host clipboard slot and the synchronisation state (waits for a presenter step).
    void clear_clipboard_state();
    TransferClock& clock();
    // The clock uploads use from now on; nullptr restores the steady clock. The clock must
    // outlive every upload that uses it.
    void set_clock_for_testing(TransferClock* test_clock);

    ProgressRecord progress;

  private:
    void take_writer_pair();
    void run_session(UniqueFd socket, ByteReader& reader, std::uint64_t resets,
                     const StreamTicket& stream);
    std::uint64_t resets_so_far();
    bool enter_attempt(int fd, std::uint64_t resets, const StreamTicket& stream);
    void leave_attempt(int fd);
    tl::expected<void, std::string> attempt(const std::string& host, const ChannelTimes& times,
                                            const AttemptHook& hook, const StreamTicket& stream);

    bool request_transfer_file(std::uint32_t id);

    std::optional<std::optional<std::string>> take_upload_result(std::uint32_t id);
    void clear_upload_result();
    std::optional<std::string> send_one_file(const FrameSender& sender, const UploadFile& file,
                                             std::uint32_t id,
                                             std::chrono::steady_clock::time_point started,
                                             std::uint64_t& sent, std::uint64_t total);
    void upload_files(FrameSender sender, std::vector<std::string> paths);
    void start_upload(std::vector<std::string> paths);
    void handle_drop(std::vector<std::string> paths);
    std::optional<std::string> take_host_clipboard();
    void sync_clipboard(SyncState& sync, LocalClipboard& clipboard, bool in_stream,
                        bool was_in_stream);

    ChannelState channel_;
    Downloads downloads_;
    Uploads uploads_;
};

bool send_frame(const FrameSender& sender, FrameKind kind, std::string payload);

}  // namespace pelsar::stream
