// The one progress record of file transfers, read by stream_transfer_progress and the hotkeys.
// Each update is one short critical section; no other lock is taken while it is held.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pelsar::stream {

struct TransferProgress {
    std::string_view state = "idle";  // "idle", "sending", "done", "failed"
    std::uint64_t files = 0;
    std::uint64_t done = 0;
    std::uint8_t percent = 0;
    std::uint64_t folders = 0;
    std::optional<std::string> error;
    std::string_view direction = "up";  // "up" or "down"
    std::uint64_t offered = 0;          // filled by the read-out from the offer list
    std::uint64_t offer = 0;            // filled by the read-out from the offer counter
    std::uint64_t serial = 0;
};

// One record, owned by the transfer channel; every member may be called from any thread.
class ProgressRecord {
  public:
    TransferProgress snapshot() const;

    // Starts a transfer when none runs, in one test-and-set: state "sending", the direction,
    // `files`, every other number 0, no error. False when a transfer was already running.
    bool begin(std::string_view direction, std::uint64_t files);

    void set_percent(std::uint8_t percent);
    void set_done(std::uint64_t done);
    void set_sorted(std::uint64_t files, std::uint64_t folders);

    // Ends the running transfer: "done" without an error, "failed" with one. Other members stay.
    void finish(std::optional<std::string_view> error);

    // A transfer refused before it started: "failed", "up", every number 0, the error; false (and
    // nothing changed) while a transfer runs, unless `even_if_sending` (a start that had already
    // taken the record and then failed).
    bool refuse(std::string_view error, bool even_if_sending = false);

  private:
    mutable std::mutex mutex_;
    TransferProgress value_;
};

// moved × 100 / total, at most 100; 100 when the total is 0.
std::uint8_t percent_of(std::uint64_t moved, std::uint64_t total);

}  // namespace pelsar::stream
