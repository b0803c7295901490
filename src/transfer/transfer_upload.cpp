// Dropped files sent to the machine, and the clipboard shared both ways, driven from the
// presenter's step on the main thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "transfer/transfer.h"
#include "transfer_internal.h"
#include "transfer_progress.h"

namespace pelsar::stream {
namespace {

constexpr std::size_t kMaxDroppedEntries = 50;
// With the 4-byte id in front, a data payload is at most 65,540 bytes, well under
// kMaxFramePayload.
constexpr std::size_t kChunk = 65'536;
constexpr std::uint64_t kBytesPerSecond = 10'485'760;
constexpr auto kResultWait = std::chrono::seconds(30);
constexpr auto kResultPoll = std::chrono::milliseconds(50);
constexpr auto kLeaveGrace = std::chrono::seconds(2);

using Clock = std::chrono::steady_clock;

}  // namespace

// The stored result for `id`: none when there is none yet, else none for success or the error
// kind.
std::optional<std::optional<std::string>> TransferCore::take_upload_result(std::uint32_t id) {
    std::lock_guard lock(uploads_.result_mutex);
    auto& slot = uploads_.result;
    // A result for another id stays in the slot; a matching one is moved out, so it is delivered
    // once.
    if (!slot || slot->id != id) return std::nullopt;
    UploadResult r = std::move(*slot);
    slot.reset();
    // An engaged outer optional around an empty inner one means success. std::nullopt here would
    // read as "no result yet" and keep send_one_file polling.
    if (r.ok) return std::optional<std::string>();
    if (r.error == "space" || r.error == "name" || r.error == "size") {
        return std::optional<std::string>(r.error);
    }
    // Error texts other than the three above are folded into "io".
    return std::optional<std::string>("io");
}

void TransferCore::clear_upload_result() {
    std::lock_guard lock(uploads_.result_mutex);
    uploads_.result.reset();
}

namespace {

using Kept = UploadFile;

std::pair<std::vector<Kept>, std::uint64_t> collect_upload_files(
    const std::vector<std::string>& paths) {
    std::vector<Kept> kept;
    std::uint64_t other = 0;
    for (const auto& p : paths) {
        struct stat st {};
        // stat follows symbolic links, so a link to a regular file is kept. Folders, special files
        // and paths that can't be examined are counted together in `other`. The size taken here is
        // the one announced and read later.
        if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            kept.push_back({p, static_cast<std::uint64_t>(st.st_size)});
        } else {
            ++other;
        }
    }
    return {std::move(kept), other};
}

bool read_exact(int fd, char* out, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, out, size);
        if (n < 0 && errno == EINTR) continue;
        // End of file counts as failure too: the file has become shorter than the size noted when
        // it was collected.
        if (n <= 0) return false;
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// Sends one file; the error kind that ends the upload, or none.
std::optional<std::string> TransferCore::send_one_file(const FrameSender& sender,
                                                       const UploadFile& file, std::uint32_t id,
                                                       Clock::time_point started,
                                                       std::uint64_t& sent, std::uint64_t total) {
    TransferClock& time = clock();
    if (file.size > kMaxTransferFileSize) return "size";
    if (!file.path.has_filename()) return "name";
    const std::string name = utf8::decode_lossy(file.path.filename().string());
    const UniqueFd owned(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!owned) return "io";
    const int fd = owned.get();
    // Ids start again at 1 in each upload, so a leftover result of an earlier upload could pass
    // for this file's. It has to go before the header is sent, since an answer may arrive from
    // then on.
    clear_upload_result();
    json::Ordered header{{"id", id}, {"name", name}, {"size", file.size}};
    if (!send_frame(sender, FrameKind::FileHeader, json::dump_compact(header))) {
        return "unavailable";
    }
    std::uint64_t remaining = file.size;
    while (true) {
        // An empty file comes here at once: header and end frame, no data frame. The next file
        // starts only after this one's result, so the upload never has two files open on the wire.
        if (remaining == 0) {
            if (!send_frame(sender, FrameKind::FileEnd, {})) return "unavailable";
            const auto ended = time.now();
            while (true) {
                // Leaves with none on success or the reported error kind. Otherwise it looks again
                // every 50 ms until 30 seconds have passed since the end frame or the connection
                // is gone.
                if (auto result = take_upload_result(id)) return *result;
                if (time.now() - ended >= kResultWait) return "timeout";
                if (!connected()) return "unavailable";
                time.sleep_for(kResultPoll);
            }
        }
        // Looked at before each chunk, so a request takes effect between frames. The cancel frame
        // tells the other side not to expect the rest of the announced size.
        if (uploads_.cancel_requested.load()) {
            send_frame(sender, FrameKind::FileCancel, {});
            return "cancelled";
        }
        // An error may be reported while data is still going out, for example "space"; sending the
        // rest would be pointless.
        if (auto result = take_upload_result(id); result && *result) return *result;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunk));
        std::string payload;
        append_be32(payload, id);
        // Grows the string behind the 4 id bytes so the file is read straight into its place. A
        // file of 150,000 bytes goes out in chunks of 65,536, 65,536 and 18,928.
        payload.resize(4 + n);
        if (!read_exact(fd, payload.data() + 4, n)) {
            send_frame(sender, FrameKind::FileCancel, {});
            return "io";
        }
        if (!send_frame(sender, FrameKind::FileData, std::move(payload))) return "unavailable";
        sent += n;
        progress.set_percent(percent_of(sent, total));
        // Holds the average rate of the whole upload to kBytesPerSecond, as `sent` and `started`
        // run across all files. After 10,485,760 bytes the target is 1000 ms; if 400 ms have
        // passed, it sleeps 600 ms. Time spent waiting for results counts as elapsed, so later
        // chunks may go out without a pause until the target is ahead again.
        const auto target = std::chrono::milliseconds(sent * 1000 / kBytesPerSecond);
        const auto elapsed = time.now() - started;
        if (elapsed < target) time.sleep_for(target - elapsed);
        remaining -= n;
    }
}

void TransferCore::upload_files(FrameSender sender, std::vector<std::string> paths) {
    auto [kept, other] = collect_upload_files(paths);
    // Replaces the count from begin, which held every dropped path: 5 paths with 2 folders among
    // them become 3 files and 2 folders.
    progress.set_sorted(kept.size(), other);
    std::uint64_t total = 0;
    for (const auto& k : kept) total += k.size;
    log::info(kTransferLog, "dosya gönderimi: {} dosya, {} bayt ({} klasör atlandı)", kept.size(),
              total, other);
    const auto started = clock().now();
    std::uint64_t sent = 0;
    std::optional<std::string> error;
    // The first error ends the loop and the remaining files are not tried; `done` keeps the number
    // that succeeded.
    for (std::size_t i = 0; i < kept.size() && !error; ++i) {
        error =
            send_one_file(sender, kept[i], static_cast<std::uint32_t>(i + 1), started, sent, total);
        if (!error) progress.set_done(i + 1);
    }
    // Nothing in the drop was a regular file, so the loop did not run and no error has been set
    // yet.
    if (kept.empty()) error = "folders";
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock().now() - started).count();
    log::info(kTransferLog, "dosya gönderimi bitti: {} ({} sn{})", error ? "failed" : "done",
              seconds, error ? ", " + *error : std::string());
    // finish comes last because it frees the record for the next begin. The start_upload that wins
    // it joins this thread, which by then has only to return, and whoever sees the final state
    // finds `running` already false.
    sender.reset();
    uploads_.running = false;
    progress.finish(error);
}

void TransferCore::start_upload(std::vector<std::string> paths) {
    auto sender = writer();
    if (!sender) {
        // refuse returns false while a transfer runs and leaves its record alone, so the rejected
        // drop shows only in the log.
        if (!progress.refuse("unavailable")) {
            log::info(kTransferLog, "dosya gönderimi sürüyor; yeni bırakma reddedildi");
        }
        return;
    }
    if (paths.size() > kMaxDroppedEntries) {
        if (!progress.refuse("too_many")) {
            log::info(kTransferLog, "dosya gönderimi sürüyor; yeni bırakma reddedildi");
        }
        return;
    }
    // This decides between competing starts; the is_sending test in handle_drop is only an early
    // way out.
    if (!progress.begin("up", paths.size())) {
        log::info(kTransferLog, "dosya gönderimi sürüyor; yeni bırakma reddedildi");
        return;
    }
    // Comes after begin so that only the start that won the record clears the flag. A rejected
    // drop must not wipe out a cancel meant for the running upload.
    clear_upload_cancel();
    std::lock_guard lock(uploads_.thread_mutex);
    // The previous upload has set its result, so its thread is at its end.
    if (uploads_.thread.joinable()) uploads_.thread.join();
    // Set before the thread exists: a very short upload could otherwise clear the flag first and
    // leave it true after its end.
    uploads_.running = true;
    try {
        uploads_.thread = start_named_thread("pelsar-upload", [this, sender = std::move(*sender),
                                                               paths = std::move(paths)]() mutable {
            upload_files(std::move(sender), std::move(paths));
        });
    } catch (const std::system_error&) {
        uploads_.running = false;
        // begin has already set "sending", so without `true` refuse would change nothing and the
        // record would block every later upload.
        progress.refuse("io", true);
    }
}

void TransferCore::handle_drop(std::vector<std::string> paths) {
    if (paths.empty()) {
        // A drop that delivered no path is reported like one with only folders, unless a transfer
        // is running.
        progress.refuse("folders");
        return;
    }
    if (is_sending()) {
        log::info(kTransferLog, "dosya gönderimi sürüyor; yeni bırakma reddedildi");
        return;
    }
    start_upload(std::move(paths));
}

std::optional<std::string> TransferCore::take_host_clipboard() {
    std::lock_guard lock(uploads_.host_clipboard_mutex);
    std::optional<std::string> text;
    // Swapping with an empty optional clears the slot under the lock, so each text is handed out
    // once.
    text.swap(uploads_.host_clipboard);
    return text;
}

void TransferCore::sync_clipboard(SyncState& sync, LocalClipboard& clipboard, bool in_stream,
                                  bool was_in_stream) {
    const bool sharing = uploads_.sharing.load();
    const bool linked = connected();
    if (!linked || !sharing) {
        // Text that arrives while unlinked or not sharing is thrown away, so it can't overwrite
        // the local clipboard later. Forgetting `last_synced` lets the same local text go out
        // again once the link is back.
        if (take_host_clipboard()) {
            log::info(kTransferLog, "makineden gelen pano atıldı (bağlı={}, paylaşım açık={})",
                      linked, sharing);
        }
        sync.stored_sequence = 0;
        sync.last_synced.reset();
        return;
    }
    // Text copied on the machine just before leaving may arrive late: 1.5 seconds after leaving it
    // is still written, from 2 seconds on it is not.
    const bool counts_in_stream =
        in_stream || (sync.left_at && clock().now() - *sync.left_at < kLeaveGrace);
    if (auto text = take_host_clipboard()) {
        const bool equal = sync.last_synced && *sync.last_synced == *text;
        if (counts_in_stream && !equal) {
            if (auto written = clipboard.set_text(*text)) {
                log::info(kTransferLog, "makineden pano: {} bayt", text->size());
                // Remembering both the text and the sequence after the write keeps the outgoing
                // half below from taking it for a local copy and sending it back.
                sync.last_synced = std::move(*text);
                sync.stored_sequence = clipboard.sequence();
            } else {
                log::info(kTransferLog, "pano yazılamadı: {}", written.error());
            }
        } else {
            log::info(kTransferLog,
                      "makineden gelen pano yazılmadı (yayının içinde={}, zaten eşit={})",
                      counts_in_stream, equal);
        }
    }
    if (!in_stream) return;
    const std::uint32_t sequence = clipboard.sequence();
    // On the first step inside the stream the text is examined even if the sequence is unchanged,
    // since it may have been copied outside.
    if (sequence == sync.stored_sequence && was_in_stream) return;
    // Stored before the text is read: empty, oversized or equal text is then not fetched again at
    // each step, and a change during the read shows up as a new sequence.
    sync.stored_sequence = sequence;
    auto local = clipboard.text();
    if (!local || local->empty() || local->size() > kMaxFramePayload ||
        (sync.last_synced && *sync.last_synced == *local)) {
        return;
    }
    auto sender = writer();
    if (sender && send_frame(*sender, FrameKind::ClipboardText, *local)) {
        log::info(kTransferLog, "makineye pano: {} bayt", local->size());
        sync.last_synced = std::move(*local);
    } else {
        sync.stored_sequence = 0;  // try again at the next step
    }
}

TransferClock& TransferCore::clock() {
    // Loaded once, so the null test and the use see the same pointer even if the clock is switched
    // in between.
    TransferClock* chosen = uploads_.clock.load();
    return chosen != nullptr ? *chosen : uploads_.steady;
}

void TransferCore::set_clock_for_testing(TransferClock* test_clock) {
    uploads_.clock.store(test_clock);
}

void TransferCore::request_upload_cancel() {
    uploads_.cancel_requested = true;
}

void TransferCore::clear_upload_cancel() {
    uploads_.cancel_requested = false;
}

bool TransferCore::upload_running() {
    return uploads_.running.load();
}

void TransferCore::store_upload_result(std::uint32_t id, bool ok, std::string error) {
    std::lock_guard lock(uploads_.result_mutex);
    // Overwrites a result nobody took. One slot is enough because send_one_file has a single file
    // under way.
    uploads_.result = UploadResult{id, ok, std::move(error)};
}

void TransferCore::handle_clipboard_text(std::string_view payload) {
    if (!utf8::is_valid(payload)) {
        log::info(kTransferLog, "makineden çerçeve: pano metni UTF-8 değil");
        return;
    }
    log::info(kTransferLog, "makineden çerçeve: pano {} bayt", payload.size());
    std::lock_guard lock(uploads_.host_clipboard_mutex);
    // Only the newest text is kept. It waits here for the presenter's next sync_clipboard, so the
    // clipboard itself is not touched on this path.
    uploads_.host_clipboard = std::string(payload);
}

void TransferCore::clear_clipboard_state() {
    {
        std::lock_guard lock(uploads_.host_clipboard_mutex);
        uploads_.host_clipboard.reset();
    }
    // The two locks are taken one after the other, never nested. Resetting the sync state also
    // drops paths of a drop not yet complete.
    std::lock_guard lock(uploads_.sync_mutex);
    uploads_.sync = SyncState{};
}

void TransferCore::join_upload_thread() {
    std::thread thread;
    {
        std::lock_guard lock(uploads_.thread_mutex);
        // The handle is moved out under the lock and joined outside it, so others needing the
        // mutex don't wait for the upload. No cancel is requested here: without one, this lasts
        // until the upload ends by itself.
        thread.swap(uploads_.thread);
    }
    if (thread.joinable()) thread.join();
}

void TransferCore::set_clipboard_sharing(bool enabled) {
    if (uploads_.sharing.exchange(enabled) != enabled) {
        log::info(kTransferLog, "pano paylaşımı: {}", enabled ? "açık" : "kapalı");
    }
}

bool TransferCore::clipboard_sharing() {
    return uploads_.sharing.load();
}

void TransferCore::accept_dropped_files(LocalClipboard& clipboard,
                                        std::span<const SDL_Event> events, bool in_stream) {
    // A reset holds the state briefly; the presenter never waits for it.
    std::unique_lock lock(uploads_.sync_mutex, std::try_to_lock);
    if (!lock) return;
    SyncState& sync = uploads_.sync;
    // SDL reports each file of a drop as its own event, so paths gather in `pending_drop`, across
    // calls if need be, until the complete event passes them on as one upload.
    for (const SDL_Event& event : events) {
        if (event.type == SDL_DROPFILE && event.drop.file != nullptr) {
            sync.pending_drop.emplace_back(event.drop.file);
        } else if (event.type == SDL_DROPCOMPLETE) {
            std::vector<std::string> paths;
            paths.swap(sync.pending_drop);
            handle_drop(std::move(paths));
        }
    }
    // The old value is saved before it is overwritten because sync_clipboard needs it to notice
    // entry. `left_at` is set before that call too, so the grace period already covers the step in
    // which the stream is left.
    const bool was_in_stream = sync.was_in_stream;
    sync.was_in_stream = in_stream;
    if (was_in_stream && !in_stream) sync.left_at = clock().now();
    sync_clipboard(sync, clipboard, in_stream, was_in_stream);
}

}  // namespace pelsar::stream
