// The PIN entry of the fake host read from a file instead of a keyboard: whoever relays the PIN
// writes it there as one line ended by "\n". Each ask waits until the file holds such a line,
// takes it and removes the file, so one PIN serves one pairing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace pelsar::fakehost {

class PinFile {
  public:
    PinFile(std::filesystem::path path, std::chrono::milliseconds limit);

    // The line without its end, or none when `limit` passed or cancel() was called first.
    std::optional<std::string> wait();
    // Ends every wait at once, now and later (for the program's exit).
    void cancel();
    // Removes a file left from an earlier run, whose PIN belongs to no pairing of this one.
    void discard_stale() const;

  private:
    std::optional<std::string> take() const;

    std::filesystem::path path_;
    std::chrono::milliseconds limit_;
    std::mutex mutex_;
    std::condition_variable cancelled_changed_;
    bool cancelled_ = false;
};

}  // namespace pelsar::fakehost
