/*
 * Guards one transfer's state, counters and error text with a mutex and hands readers a copy, so a
 * snapshot can't mix two updates. A transfer takes the record with begin, moves the numbers
 * through the setters and gives it up with finish; refuse records a start that came to nothing.
 */
#include "transfer_progress.h"

#include <mutex>

namespace pelsar::stream {
namespace {

// The serial counts arrivals at "done" or "failed" from another state.
void set_final_state(TransferProgress& p, std::string_view state) {
    // Two refusals in a row raise it once: the second replaces the error text but finds the state
    // already "failed".
    if (p.state != state) ++p.serial;
    p.state = state;
}

}  // namespace

TransferProgress ProgressRecord::snapshot() const {
    std::lock_guard lock(mutex_);
    return value_;
}

bool ProgressRecord::begin(std::string_view direction, std::uint64_t files) {
    std::lock_guard lock(mutex_);
    auto& p = value_;
    if (p.state == "sending") return false;
    p.state = "sending";
    // The member is a string view, so a literal is stored instead of the caller's text, which may
    // not live as long.
    p.direction = direction == "down" ? "down" : "up";
    p.files = files;
    p.done = 0;
    p.folders = 0;
    p.percent = 0;
    p.error.reset();
    return true;
}

void ProgressRecord::set_percent(std::uint8_t percent) {
    std::lock_guard lock(mutex_);
    value_.percent = percent;
}

void ProgressRecord::set_done(std::uint64_t done) {
    std::lock_guard lock(mutex_);
    value_.done = done;
}

void ProgressRecord::set_sorted(std::uint64_t files, std::uint64_t folders) {
    std::lock_guard lock(mutex_);
    value_.files = files;
    value_.folders = folders;
}

void ProgressRecord::finish(std::optional<std::string_view> error) {
    std::lock_guard lock(mutex_);
    auto& p = value_;
    set_final_state(p, error ? "failed" : "done");
    if (error) {
        p.error = std::string(*error);
    } else {
        p.error.reset();
    }
}

bool ProgressRecord::refuse(std::string_view error, bool even_if_sending) {
    std::lock_guard lock(mutex_);
    auto& p = value_;
    if (p.state == "sending" && !even_if_sending) return false;
    set_final_state(p, "failed");
    p.direction = "up";
    p.files = 0;
    p.done = 0;
    p.folders = 0;
    p.percent = 0;
    p.error = std::string(error);
    return true;
}

std::uint8_t percent_of(std::uint64_t moved, std::uint64_t total) {
    if (total == 0) return 100;
    if (moved >= total) return 100;
    // moved × 100 can pass 64 bits from about 1.8 × 10^17 on, hence the wider type. The division
    // rounds down: 65,536 of 200,000 gives 32.
    __extension__ using Wide = unsigned __int128;
    return static_cast<std::uint8_t>(static_cast<Wide>(moved) * 100 / total);
}

}  // namespace pelsar::stream
