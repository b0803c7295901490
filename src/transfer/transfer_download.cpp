// The machine's offer and the download of it into the Downloads folder.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <system_error>

#include "base/log.h"
#include "base/unique_fd.h"
#include "platform/data_dirs.h"
#include "platform/staged_files.h"
#include "transfer/transfer.h"
#include "transfer_internal.h"
#include "transfer_progress.h"

namespace pelsar::stream {
namespace {

// Runs a download one file at a time: start_download queues the current offer and requests the
// first id, then the header, data and end frames carry that file from a staging name to its final
// one before the next id is requested. The offer and the download state each have their own mutex,
// and no method here holds both at once. Every failure ends in cancel_download, which takes the
// same state mutex, so callers must release it first.
constexpr std::string_view kStagingSuffix = ".pelsar-aktarim";

void close_incoming(IncomingFile& f) {
    f.file.reset();
    f.folder.reset();
}

void discard_incoming_file(IncomingFile& f) {
    // An open folder means a staging name may still exist, even when the file's descriptor is
    // already closed, as after a failed move. Once close_incoming has run, the folder is gone and
    // nothing is unlinked.
    if (f.folder) ::unlinkat(f.folder.get(), f.staging.c_str(), 0);
    close_incoming(f);
}

// "id" as the frames carry it: missing counts as 0; anything but an unsigned 32-bit integer
// matches no file.
std::optional<std::uint32_t> frame_id(const json::Value& v) {
    auto it = v.find("id");
    if (it == v.end()) return 0;
    // The range is checked at 64 bits before narrowing; otherwise 4294967296 would wrap to 0 and
    // match a file with id 0.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFF'FFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

}  // namespace

bool TransferCore::request_transfer_file(std::uint32_t id) {
    auto sender = writer();
    if (!sender) return false;
    return send_frame(*sender, FrameKind::FileRequest,
                      json::dump_compact(json::Ordered{{"id", id}}));
}

// The Downloads folder, when it is an existing folder other than the home folder itself.
namespace {

std::optional<std::filesystem::path> download_folder() {
    auto folder = platform::downloads_dir();
    if (!folder) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::is_directory(*folder, ec)) return std::nullopt;
    // Compares the directories themselves, not their spelling, so a link that leads to the home
    // folder is refused too. If the comparison fails, it yields false and the folder is kept.
    if (auto home = platform::home_dir(); home && std::filesystem::equivalent(*folder, *home, ec)) {
        return std::nullopt;
    }
    return folder;
}

}  // namespace

std::vector<OfferedFile> TransferCore::offer_snapshot() {
    std::lock_guard lock(downloads_.offer_mutex);
    return downloads_.offer;
}

void TransferCore::clear_offer() {
    std::lock_guard lock(downloads_.offer_mutex);
    downloads_.offer.clear();
}

OfferFigures TransferCore::offer_figures() {
    std::lock_guard lock(downloads_.offer_mutex);
    return {downloads_.offer.size(), downloads_.offer_counter.load()};
}

std::size_t TransferCore::send_pending() {
    std::lock_guard lock(downloads_.offer_mutex);
    return downloads_.offer.size();
}

bool TransferCore::download_active() {
    std::lock_guard lock(downloads_.mutex);
    return downloads_.state.has_value();
}

void TransferCore::cancel_download(std::string_view reason) {
    std::optional<DownloadState> state;
    {
        // Taking the state out under the lock lets only one of several simultaneous callers finish
        // the download; the others find nothing and return. Deleting the file and sending the
        // frame then happen without the lock.
        std::lock_guard lock(downloads_.mutex);
        state.swap(downloads_.state);
    }
    if (!state) return;
    if (state->incoming) discard_incoming_file(*state->incoming);
    if (auto sender = writer()) send_frame(*sender, FrameKind::FileCancel, {});
    log::info(kTransferLog, "indirme bitti: failed ({})", reason);
    progress.finish(reason);
}

void TransferCore::start_download() {
    const std::vector<OfferedFile> files = offer_snapshot();
    if (files.empty()) return;
    // One test-and-set: the hotkey, the command and a drop never start two transfers.
    if (!progress.begin("down", files.size())) return;
    // The 64-bit start value keeps the sum at 64 bits. With at most 50 entries of 4 GiB each, the
    // total cannot pass 200 GiB.
    const std::uint64_t total =
        std::accumulate(files.begin(), files.end(), std::uint64_t{0},
                        [](std::uint64_t sum, const OfferedFile& f) { return sum + f.size; });
    log::info(kTransferLog, "indirme: {} dosya, {} bayt", files.size(), total);
    clear_upload_cancel();
    std::optional<DownloadState> previous;
    {
        std::lock_guard lock(downloads_.mutex);
        previous.swap(downloads_.state);
        DownloadState& state = downloads_.state.emplace();
        // Starts at 1 because the first file is requested directly: for ids 7, 8 and 9, requested
        // becomes 7 and the queue holds 8 and 9.
        for (std::size_t i = 1; i < files.size(); ++i) {
            state.queue.emplace_back(files[i].id, files[i].size);
        }
        state.total_expected = total;
        state.requested = files.front().id;
    }
    if (previous && previous->incoming) discard_incoming_file(*previous->incoming);
    // Sent only once the state is in place, since handle_file_header ignores a header that finds
    // no state.
    if (!request_transfer_file(files.front().id)) cancel_download("unavailable");
}

void TransferCore::handle_file_offer(std::string_view payload) {
    auto files = parse_offer(payload);
    // A payload that is not JSON leaves the previous offer standing, while JSON without a usable
    // file list parses as an empty offer and clears it.
    if (!files) return;
    log::info(kTransferLog, "makineden dosya teklifi: {} dosya", files->size());
    std::lock_guard lock(downloads_.offer_mutex);
    // Raised under the same lock that guards the list, so offer_figures sees both change together.
    // An empty offer replaces the list without being counted.
    if (!files->empty()) downloads_.offer_counter.fetch_add(1);
    downloads_.offer = std::move(*files);
}

void TransferCore::handle_file_header(std::string_view payload) {
    auto value = json::parse_strict(payload);
    if (!value || !value->is_object()) return;
    const std::optional<std::uint32_t> id = frame_id(*value);
    std::optional<std::uint64_t> size;
    if (auto it = value->find("size"); it != value->end() && it->is_number_unsigned()) {
        size = it->get<std::uint64_t>();
    }

    std::optional<IncomingFile> repeated;
    std::uint32_t requested = 0;
    {
        std::lock_guard lock(downloads_.mutex);
        if (!downloads_.state) return;
        requested = downloads_.state->requested;
        // Taken out under the lock so that its file can be deleted after the lock is released.
        repeated.swap(downloads_.state->incoming);
    }
    // A second header drops the partial file it would otherwise leave behind.
    if (repeated) discard_incoming_file(*repeated);

    std::optional<OfferedFile> offered;
    if (id && *id == requested) {
        // Looks in the offer as it stands now, not in the list start_download copied. If a newer
        // offer has dropped this id or changed its size, the download ends with "io".
        for (auto& f : offer_snapshot()) {
            if (f.id == *id) {
                offered = f;
                break;
            }
        }
    }
    if (!offered || !size || offered->size != *size) {
        cancel_download("io");
        return;
    }
    auto folder_path = download_folder();
    if (!folder_path) {
        cancel_download("io");
        return;
    }
    IncomingFile incoming;
    incoming.name = offered->name;
    incoming.expected = *size;
    incoming.id = *id;
    auto folder = platform::open_folder(folder_path->string());
    if (!folder) {
        cancel_download("io");
        return;
    }
    incoming.folder.reset(*folder);
    // A name nothing else holds, so that discarding it later removes only what we made.
    auto file = platform::create_staging_file(incoming.folder.get(), offered->name, kStagingSuffix);
    if (!file) {
        // No staging file was created, so there is only the folder to close and no name to unlink.
        close_incoming(incoming);
        cancel_download("io");
        return;
    }
    incoming.file.reset(file->fd);
    incoming.staging = std::move(file->name);

    // The lock was free during the file system work, so a cancel may have taken the state
    // meanwhile. The new staging file then has no owner and is removed here.
    std::lock_guard lock(downloads_.mutex);
    if (!downloads_.state) {
        discard_incoming_file(incoming);
        return;
    }
    downloads_.state->incoming = std::move(incoming);
}

void TransferCore::handle_file_data(std::string_view payload) {
    // Carries the reason out of the locked block: cancel_download locks the same mutex, which is
    // not recursive, so calling it inside would deadlock.
    std::optional<std::string_view> failure;
    {
        std::lock_guard lock(downloads_.mutex);
        auto& state = downloads_.state;
        // A payload is a four-byte big-endian id followed by the file's bytes. Shorter payloads,
        // and data for another id, are ignored without failing the download.
        if (!state || !state->incoming || payload.size() < 4) return;
        IncomingFile& f = *state->incoming;
        if (read_be32(payload.data()) != f.id) return;
        const std::string_view bytes = payload.substr(4);
        // Counted before writing, so a chunk that overruns the announced size is never written:
        // with 8 of 10 bytes received, a chunk of 3 makes 11 and fails with "size".
        f.received += bytes.size();
        state->total_received += bytes.size();
        progress.set_percent(percent_of(state->total_received, state->total_expected));
        if (f.received > f.expected) {
            failure = "size";
        } else if (!write_fully(f.file.get(), bytes, false)) {
            failure = "io";
        }
    }
    if (failure) cancel_download(*failure);
}

void TransferCore::handle_file_end() {
    std::optional<std::uint32_t> next;
    bool failed = false;
    std::uint64_t completed = 0;
    {
        std::lock_guard lock(downloads_.mutex);
        auto& state = downloads_.state;
        if (!state || !state->incoming) {
            failed = true;
        } else {
            IncomingFile f = std::move(*state->incoming);
            // Moving from the optional leaves it engaged with an emptied file, so it has to be
            // reset for later frames to see that no file is open.
            state->incoming.reset();
            bool moved = false;
            if (f.received == f.expected) {
                // The mark is set through the open descriptor, so it must come before the reset
                // below, and it precedes the move to the final name.
                platform::mark_origin(f.file.get(), "pelsar-transfer://" + stream_host() + "/");
                f.file.reset();
                // The first free name; a name taken meanwhile moves on to the next number.
                for (int n = 1; n <= kMaxNameNumber && !moved; ++n) {
                    const std::string target = transfer_name_candidate(f.name, n);
                    const auto outcome =
                        platform::move_without_replacing(f.folder.get(), f.staging, target);
                    if (outcome == platform::MoveOutcome::Failed) break;
                    moved = outcome == platform::MoveOutcome::Moved;
                }
            }
            if (!moved) {
                // Reached by a short file, a failed move or no free number left. The folder is
                // still open here, so the staging file can be unlinked.
                discard_incoming_file(f);
                failed = true;
            } else {
                close_incoming(f);
                completed = ++state->completed;
                if (state->queue.empty()) {
                    state.reset();
                } else {
                    next = state->queue.front().first;
                    state->requested = *next;
                    state->queue.pop_front();
                }
            }
        }
    }
    // An end frame that arrives while no download runs also lands here, and cancel_download then
    // returns without doing anything.
    if (failed) {
        cancel_download("io");
        return;
    }
    progress.set_done(completed);
    if (next) {
        if (!request_transfer_file(*next)) cancel_download("unavailable");
        return;
    }
    log::info(kTransferLog, "indirme bitti: done");
    progress.finish(std::nullopt);
}

void TransferCore::handle_file_result(std::string_view payload) {
    auto value = json::parse_strict(payload);
    if (!value || !value->is_object()) return;
    const std::uint32_t id = frame_id(*value).value_or(0);
    // A missing or non-boolean "ok" counts as a failure, which cancels a running download.
    bool ok = false;
    if (auto it = value->find("ok"); it != value->end() && it->is_boolean()) ok = it->get<bool>();
    std::string error;
    if (auto it = value->find("error"); it != value->end() && it->is_string()) {
        error = it->get<std::string>();
    }
    if (ok || !download_active()) {
        store_upload_result(id, ok, std::move(error));
        return;
    }
    cancel_download("io");
}

}  // namespace pelsar::stream
