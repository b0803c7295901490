/*
 * Polls for the PIN file every 50 ms until a full line is there, the limit passes or another
 * thread cancels. wait() holds the mutex except while it sleeps on the condition variable, which
 * is where cancel() gets in.
 */
#include "pin_file.h"

#include <fstream>
#include <system_error>

namespace pelsar::fakehost {
namespace {

constexpr auto kPollEvery = std::chrono::milliseconds(50);
constexpr std::size_t kMostRead = 256;  // a PIN line is a few bytes; more is not one

}  // namespace

PinFile::PinFile(std::filesystem::path path, std::chrono::milliseconds limit)
    : path_(std::move(path)), limit_(limit) {}

std::optional<std::string> PinFile::take() const {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return std::nullopt;
    // A file with no "\n" in its first 256 bytes counts as unfinished and is left in place.
    std::string text(kMostRead, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    const std::size_t end = text.find('\n');
    if (end == std::string::npos) return std::nullopt;  // not written out yet
    text.resize(end);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    return text;
}

std::optional<std::string> PinFile::wait() {
    const auto deadline = std::chrono::steady_clock::now() + limit_;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (cancelled_) return std::nullopt;
        // The file is tried before the clock, so even a limit of zero reads it once.
        if (auto line = take()) return line;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        cancelled_changed_.wait_for(
            lock, std::min<std::chrono::steady_clock::duration>(kPollEvery, deadline - now));
    }
}

void PinFile::cancel() {
    {
        // Taking the mutex means a waiter either sees the flag at its check or is already asleep
        // and gets the notice.
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    cancelled_changed_.notify_all();
}

void PinFile::discard_stale() const {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

}  // namespace pelsar::fakehost
