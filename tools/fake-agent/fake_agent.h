// A fake machine agent for the transfer side channel (TCP 47988): it greets, offers the files of
// a folder, sends them when asked, keeps uploaded files in an inbox and answers each with a
// result. While connected it writes an empty frame every few seconds, as the client ends a
// session that is silent for 20 s. Greetings, download faults and upload answers are scripted;
// every byte the client sends is recorded. Its framing is its own: kind byte, 32-bit big-endian
// length, payload.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelsar::fake_agent {

enum class Greeting {
    Lf,          // "pelsar-transfer 1\n"
    CrLf,        // "pelsar-transfer 1\r\n"
    Version2,    // "pelsar-transfer 2\n"
    None,        // nothing at all
    Late,        // the right line, 4 s after the connection
    TooLong,     // a 9000-byte line
    WithFrames,  // the line and two clipboard frames in one write
};

enum class DownloadFault {
    None,
    SizeOffByOne,      // header one byte larger than offered
    ForeignId,         // header names another id
    ShortData,         // a 2-byte data frame before the real ones (ignored)
    ByteTooMany,       // one byte more than announced
    EndWithoutHeader,  // only the end frame
    SecondHeader,      // half the data, the header again, the other half
    OkFalse,           // half the data, then a failed result
    CloseMidFile,      // half the data, then the connection closes
    OversizedLength,   // half the data, then a frame announcing 1,048,577 bytes
    Kind9,             // a kind-9 frame between the data frames (harmless)
    Silence,           // the header, then nothing
};

enum class UploadAnswer { Ok, Space, Name, Size, Other, None };

struct AgentConfig {
    std::string bind_address = "127.0.0.1";
    std::uint16_t port = 47988;
    std::optional<std::filesystem::path> offer_dir = {};  // offered on every connection
    std::optional<std::filesystem::path> inbox_dir = {};  // uploads kept here
    Greeting greeting = Greeting::Lf;
    DownloadFault fault = DownloadFault::None;
    UploadAnswer answer = UploadAnswer::Ok;
    std::chrono::milliseconds result_delay{0};  // before answering an upload's end
    // Kind-0 frames this often while connected (0: none), well inside the client's 20 s read
    // time-out, so an idle session stays up.
    std::chrono::milliseconds keep_alive{5000};
    // The clock of the keep-alives and of the send times; none: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock = {};
};

struct Frame {
    std::uint8_t kind = 0;
    std::string payload;
};

class FakeAgent {
  public:
    // Binds and starts listening; the error text when the address cannot be bound.
    static std::unique_ptr<FakeAgent> start(AgentConfig config, std::string* error);
    ~FakeAgent();
    FakeAgent(const FakeAgent&) = delete;
    FakeAgent& operator=(const FakeAgent&) = delete;

    // Every byte the client has sent on every connection, and the frames in them.
    std::string received_bytes() const;
    std::vector<Frame> received_frames() const;
    // The names and sizes of the uploads completed so far.
    std::vector<std::pair<std::string, std::uint64_t>> uploads() const;
    int connections() const;
    bool connected() const;
    // The clock's time of the current connection's start and of each write on it since.
    std::vector<std::chrono::steady_clock::time_point> send_times() const;
    // Turns of the current connection's loop so far; each reads the clock once.
    std::uint64_t turns() const;

    // Waits until `done` holds (checked on every change) or the time-out passes.
    bool wait_until(const std::function<bool(const FakeAgent&)>& done,
                    std::chrono::milliseconds timeout) const;

    // Sends on the current connection; false when none.
    bool send_frame(std::uint8_t kind, const std::string& payload);
    bool send_raw(const std::string& bytes);
    bool send_offer(const std::string& json);
    // Ends the current connection.
    void drop_connection();

    void set_fault(DownloadFault fault);
    void set_answer(UploadAnswer answer);

  private:
    explicit FakeAgent(AgentConfig config);
    void accept_loop();
    void serve(int fd);
    void handle(const Frame& frame);
    void send_file(std::uint32_t id);
    void answer_upload();
    void note_change();
    std::chrono::steady_clock::time_point now() const;

    AgentConfig config_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    int client_ = -1;
    int connections_ = 0;
    std::vector<std::chrono::steady_clock::time_point> send_times_;
    std::uint64_t turns_ = 0;
    std::string received_;
    std::vector<Frame> frames_;
    std::vector<std::pair<std::uint32_t, std::filesystem::path>> offered_;
    std::mutex write_mutex_;

    // The upload being received.
    std::vector<std::pair<std::string, std::uint64_t>> uploads_;
    std::optional<std::uint32_t> upload_id_;
    std::string upload_name_;
    std::uint64_t upload_size_ = 0;
    std::FILE* upload_file_ = nullptr;  // in the inbox, when there is one
};

}  // namespace pelsar::fake_agent
