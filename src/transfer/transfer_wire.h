// The side channel's frames: one kind byte, a 32-bit big-endian payload length, the payload.
// The reader takes them from a byte source; the queue carries outgoing frames to the one thread
// that writes the socket.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pelsar::stream {

enum class FrameKind : std::uint8_t {
    ClipboardText = 1,
    FileHeader = 2,
    FileData = 3,
    FileEnd = 4,
    FileCancel = 5,
    FileResult = 6,
    FileOffer = 7,
    FileRequest = 8,
};

inline constexpr std::uint32_t kMaxFramePayload = 1'048'576;
inline constexpr std::size_t kFrameHeaderSize = 5;

struct TransferFrame {
    std::uint8_t kind = 0;
    std::string payload;
};

std::uint32_t read_be32(const char* p);
void append_be32(std::string& out, std::uint32_t value);
// The 5-byte header of a frame with this kind and payload length.
std::string frame_header(std::uint8_t kind, std::uint32_t length);

// Writes all of `bytes` to a socket (never raising SIGPIPE) or a file; false on an error.
bool write_fully(int fd, std::string_view bytes, bool socket);

enum class ReadStatus { Ok, End, TimedOut, Failed };

// Bytes from a socket or a buffer, with an 8 KiB buffer in front.
class ByteReader {
  public:
    // `fill` reads up to `size` bytes into `buffer` and returns the count (0 at the end of the
    // stream) or a status.
    using Fill = std::function<std::pair<ReadStatus, std::size_t>(char* buffer, std::size_t size)>;
    explicit ByteReader(Fill fill) : fill_(std::move(fill)) {}

    // Exactly `size` bytes into `out`; End when the stream ends first. `started` tells whether
    // any byte of the request had arrived when the read stopped.
    ReadStatus read_exact(char* out, std::size_t size, bool* started = nullptr);
    // One line up to and including a line feed, at most `limit` bytes; none when the stream
    // ends, fails or the line is longer.
    std::optional<std::string> read_line(std::size_t limit, ReadStatus* status);

  private:
    ReadStatus refill();

    Fill fill_;
    char buffer_[8192];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

struct ReadFrame {
    ReadStatus status = ReadStatus::Ok;
    bool oversized = false;  // the announced length was above the limit; nothing read of it
    bool started = false;    // some byte of the frame had arrived when the read stopped
    TransferFrame frame;
};

ReadFrame read_frame(ByteReader& reader);

// The machine's first line, at most 8 KiB with its line feed: whether it is the greeting
// "pelsar-transfer 1" (valid UTF-8, surrounding white space aside).
bool read_greeting(ByteReader& reader, ReadStatus* status);

// The bounded queue of one session: many senders, the send thread as the one receiver.
class FrameQueue {
  public:
    static constexpr std::size_t kCapacity = 8;

    // Waits while the queue is full; false once the queue is closed.
    bool push(TransferFrame frame);
    // Waits for the next frame; none once the queue is closed.
    std::optional<TransferFrame> pop();
    void close();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<TransferFrame> frames_;
    bool closed_ = false;
};

}  // namespace pelsar::stream
