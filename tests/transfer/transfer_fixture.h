// A transfer test: a private home with a Downloads folder named by user-dirs.dirs, a loopback
// address of the test's own for the fake agent on port 47988, and the channel started and
// retired the way a stream does.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connection/current_stream.h"
#include "fake_agent.h"
#include "tessaline-common/host/log_capture.h"
#include "transfer/transfer.h"
#include "transfer_internal.h"

namespace pelsar::test {

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes can be read back
    // as soon as the function returns.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Polls every 5 ms on the real clock, even in tests that use `SteppedClock`. The condition is
// checked before the deadline, so it runs at least once and a condition that already holds returns
// without a sleep.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline std::string transfer_state(stream::TransferCore& transfer) {
    return transfer.progress_json()["state"].get<std::string>();
}

// A null error comes back as the text "null", so tests can compare every outcome as a string.
inline std::string transfer_error(stream::TransferCore& transfer) {
    auto e = transfer.progress_json()["error"];
    return e.is_null() ? "null" : e.get<std::string>();
}

// Also true for the result of an earlier transfer that is still on record, so it can only stand
// for a new transfer once that one has begun.
inline bool transfer_finished(stream::TransferCore& transfer) {
    const std::string s = transfer_state(transfer);
    return s == "done" || s == "failed";
}

// Time that passes only when a waiter sleeps or the test moves it on.
class SteppedClock final : public stream::TransferClock {
  public:
    std::chrono::steady_clock::time_point now() override {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(offset_.load()));
    }
    void sleep_for(std::chrono::nanoseconds d) override {
        advance(d);
        // The stepped time moves by the full `d` while the thread really sleeps 200 µs: a wait of
        // 20 s costs a fraction of a millisecond but still lets other threads run.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    void advance(std::chrono::nanoseconds d) { offset_ += d.count(); }

  private:
    // Starts at one hour, 3,600,000,000,000 ns, so a time point a little before now is still after
    // the clock's epoch. It is atomic because waiters and the test move it from different threads.
    std::atomic<std::int64_t> offset_{std::chrono::hours(1) / std::chrono::nanoseconds(1)};
};

class TransferTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // `mkdtemp` writes the generated name over the X's, so this must be a writable array and
        // not a string literal.
        char templ[] = "/tmp/pelsar-transfer-XXXXXX";
        root_ = ::mkdtemp(templ);
        downloads_ = root_ / "home" / "İndirilenler";
        std::filesystem::create_directories(downloads_);
        std::filesystem::create_directories(root_ / "config");
        std::ofstream(root_ / "config" / "user-dirs.dirs")
            << "XDG_DOWNLOAD_DIR=\"$HOME/İndirilenler\"\n";
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        // GLib caches the special folders. The reload comes after the file is written and both
        // variables are set, otherwise a test could get the Downloads folder of the one before it.
        g_reload_user_special_dirs_cache();
        // 127.x.y.z of this process only, so parallel tests each have their own port 47988.
        static std::atomic<int> serial{0};
        const int pid = static_cast<int>(::getpid());
        // The process id gives the second and third bytes, and its low byte plus 37 per test gives
        // the last, kept within 1 to 250. Process 70000 gets 21, 17 and 113 in its first test, and
        // 150 as the last byte in its second.
        address_ = "127." + std::to_string(20 + (pid >> 16) % 200) + "." +
                   std::to_string((pid >> 8) & 0xFF) + "." +
                   std::to_string(1 + ((pid & 0xFF) + 37 * serial++) % 250);
        stream::ChannelTimes times;
        times.pause_steps = 3;
        transfer_.set_channel_times_for_testing(times);
    }

    void TearDown() override {
        // Threads are joined first, while the agent and the folders they may be using still exist.
        stop_stream();
        agent_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    fake_agent::FakeAgent& start_agent(fake_agent::AgentConfig config = {}) {
        // Replaces any bind address in the config, so the agent listens where `start_stream` will
        // connect.
        config.bind_address = address_;
        std::string error;
        agent_ = fake_agent::FakeAgent::start(std::move(config), &error);
        EXPECT_NE(agent_, nullptr) << error;
        return *agent_;
    }

    // What a stream start and stop do with the channel.
    void start_stream() {
        // The ticket is taken before the thread exists and is captured by value along with the
        // address, so each channel thread keeps the ticket of the stream it was started for.
        const stream::StreamTicket ticket = streams_->begin();
        transfer_.reset();
        channels_.emplace_back(
            [this, address = address_, ticket] { transfer_.run_channel(address, ticket); });
    }
    // Ends the stream and resets the core before joining, because the joins wait for `run_channel`
    // to return. A test may call this itself and `TearDown` calls it again: the list is cleared,
    // so no thread is joined twice.
    void stop_stream() {
        streams_->end();
        transfer_.reset();
        for (std::thread& channel : channels_) channel.join();
        channels_.clear();
        transfer_.join_upload_thread();
    }
    void start_connected(fake_agent::AgentConfig config = {}) {
        start_agent(std::move(config));
        start_stream();
        // A failed ASSERT leaves only this function, not the test that called it.
        ASSERT_TRUE(eventually([this] { return transfer_.connected(); }));
    }

    // Paths only: `SetUp` does not create these folders.
    std::filesystem::path offer_dir() const { return root_ / "offer"; }
    std::filesystem::path inbox_dir() const { return root_ / "inbox"; }

    // The names in Downloads.
    std::vector<std::string> downloaded() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(downloads_)) {
            names.push_back(e.path().filename().string());
        }
        // Directory iteration has no fixed order, so the names are sorted to make them comparable.
        std::sort(names.begin(), names.end());
        return names;
    }

    // The test's own channel; it goes last, once its threads are joined.
    stream::TransferCore transfer_;
    std::filesystem::path root_;
    std::filesystem::path downloads_;
    std::string address_;
    std::unique_ptr<fake_agent::FakeAgent> agent_;
    std::shared_ptr<stream::CurrentStream> streams_ = std::make_shared<stream::CurrentStream>();
    // Must be empty before the fixture is destroyed, since destroying a joinable thread ends the
    // process; `stop_stream` sees to that.
    std::vector<std::thread> channels_;  // the channel threads of the streams started
};

}  // namespace pelsar::test
