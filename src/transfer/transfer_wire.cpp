/*
 * Turns byte streams into frames and back, and hands outgoing frames between threads. Incoming
 * bytes pass through ByteReader's buffer, from which read_greeting takes the first line and
 * read_frame then takes header and payload. In the other direction senders push into FrameQueue
 * and wait while it is full, until pop makes room or close releases them.
 */
#include "transfer_wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/utf8.h"

namespace pelsar::stream {

std::uint32_t read_be32(const char* p) {
    // Plain char may be signed, and a byte of 0x80 or more would then spread its sign over the
    // higher bits. Bytes 00 01 00 04 give 65,540.
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) |
           std::uint32_t{u[3]};
}

void append_be32(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>(value >> 24));
    out.push_back(static_cast<char>(value >> 16));
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value));
}

std::string frame_header(std::uint8_t kind, std::uint32_t length) {
    std::string out(1, static_cast<char>(kind));
    append_be32(out, length);
    return out;
}

bool write_fully(int fd, std::string_view bytes, bool socket) {
    while (!bytes.empty()) {
        const ssize_t n = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                 : ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // The call may accept only part of the data; the loop goes on with what is left.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

ReadStatus ByteReader::refill() {
    // Called only with the buffer used up. Clearing both positions first leaves it empty if the
    // fill fails.
    begin_ = 0;
    end_ = 0;
    auto [status, count] = fill_(buffer_, sizeof buffer_);
    if (status != ReadStatus::Ok) return status;
    if (count == 0) return ReadStatus::End;
    end_ = count;
    return ReadStatus::Ok;
}

ReadStatus ByteReader::read_exact(char* out, std::size_t size, bool* started) {
    std::size_t got = 0;
    while (got < size) {
        if (begin_ == end_) {
            if (auto status = refill(); status != ReadStatus::Ok) {
                // Written only when the read stops early; after Ok the caller's value is
                // untouched, which is why read_frame sets it itself.
                if (started != nullptr) *started = got > 0;
                return status;
            }
        }
        const std::size_t take = std::min(size - got, end_ - begin_);
        std::memcpy(out + got, buffer_ + begin_, take);
        begin_ += take;
        got += take;
    }
    return ReadStatus::Ok;
}

std::optional<std::string> ByteReader::read_line(std::size_t limit, ReadStatus* status) {
    std::string line;
    *status = ReadStatus::Ok;
    while (true) {
        if (begin_ == end_) {
            if (auto s = refill(); s != ReadStatus::Ok) {
                *status = s;
                // A last line without a line feed still counts, as a reader that stops at the
                // end of the stream would give it.
                if (s == ReadStatus::End && !line.empty()) return line;
                return std::nullopt;
            }
        }
        const char* start = buffer_ + begin_;
        const auto* lf = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
        const std::size_t take = lf ? static_cast<std::size_t>(lf - start) + 1 : end_ - begin_;
        // Too long a line gives none while the status stays Ok, which sets it apart from an end or
        // failure of the stream.
        if (line.size() + take > limit) return std::nullopt;
        line.append(start, take);
        begin_ += take;
        if (lf) return line;
    }
}

ReadFrame read_frame(ByteReader& reader) {
    ReadFrame result;
    char header[kFrameHeaderSize];
    result.status = reader.read_exact(header, sizeof header, &result.started);
    if (result.status != ReadStatus::Ok) return result;
    result.started = true;
    result.frame.kind = static_cast<std::uint8_t>(header[0]);
    const std::uint32_t length = read_be32(header + 1);
    // Checked before the payload is allocated. The status is still Ok here, so callers must look
    // at `oversized` too; the unread payload leaves the reader off a frame boundary.
    if (length > kMaxFramePayload) {
        result.oversized = true;
        return result;
    }
    result.frame.payload.assign(length, '\0');
    result.status = reader.read_exact(result.frame.payload.data(), length);
    return result;
}

bool FrameQueue::push(TransferFrame frame) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || frames_.size() < kCapacity; });
    if (closed_) return false;
    frames_.push_back(std::move(frame));
    // Senders and the receiver wait on the same condition variable, so waking just one could pick
    // a thread that still can't go on.
    changed_.notify_all();
    return true;
}

std::optional<TransferFrame> FrameQueue::pop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || !frames_.empty(); });
    if (closed_) return std::nullopt;
    TransferFrame frame = std::move(frames_.front());
    frames_.pop_front();
    changed_.notify_all();
    return frame;
}

void FrameQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Frames still queued are dropped, not sent; waiting push and pop calls wake and return false
    // or none.
    frames_.clear();
    changed_.notify_all();
}

bool read_greeting(ByteReader& reader, ReadStatus* status) {
    constexpr std::string_view kGreeting = "pelsar-transfer 1";
    constexpr std::size_t kGreetingLimit = 8192;
    // Bytes after the line feed stay in the reader's buffer, so the frames that follow must be
    // read through the same reader.
    const auto line = reader.read_line(kGreetingLimit, status);
    return line && utf8::is_valid(*line) && utf8::trim(*line) == kGreeting;
}

}  // namespace pelsar::stream
