// The channel thread, its sessions and their send threads, the writer slot and the reset.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "transfer/transfer.h"
#include "transfer_internal.h"

namespace pelsar::stream {
namespace {

constexpr auto kPauseStep = std::chrono::milliseconds(100);

std::string errno_text(int error) {
    return std::system_category().message(error);
}

timeval to_timeval(std::chrono::milliseconds ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    return tv;
}

tl::expected<void, std::string> set_time_out(int fd, int option, std::chrono::milliseconds ms) {
    const timeval tv = to_timeval(ms);
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) {
        return tl::unexpected(errno_text(errno));
    }
    return {};
}

void shut(int fd) {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

// Ends the installed session's writing side; the flag goes with the pair, under the same lock,
// so a session that installs meanwhile never leaves it set after a reset.
void TransferCore::take_writer_pair() {
    std::optional<WriterPair> pair;
    {
        std::lock_guard lock(channel_.slot_mutex);
        pair.swap(channel_.slot);
        channel_.connected = false;
    }
    if (pair) {
        shut(pair->socket.get());
        pair->sender->close();
    }
}

namespace {

ByteReader socket_reader(int fd) {
    return ByteReader([fd](char* buffer, std::size_t size) -> std::pair<ReadStatus, std::size_t> {
        while (true) {
            const ssize_t n = ::recv(fd, buffer, size, 0);
            if (n >= 0) return {ReadStatus::Ok, static_cast<std::size_t>(n)};
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {ReadStatus::TimedOut, 0};
            return {ReadStatus::Failed, 0};
        }
    });
}

// The session's only writer of the socket.
void transfer_send_loop(FrameSender queue, UniqueFd socket) {
    while (auto frame = queue->pop()) {
        const std::string header =
            frame_header(frame->kind, static_cast<std::uint32_t>(frame->payload.size()));
        if (!write_fully(socket.get(), header, true) ||
            !write_fully(socket.get(), frame->payload, true)) {
            shut(socket.get());
            queue->close();
            return;
        }
    }
}

}  // namespace

// One greeted connection: install the writer, start the send thread, read frames until the
// connection ends.
void TransferCore::run_session(UniqueFd socket, ByteReader& reader, std::uint64_t resets,
                               const StreamTicket& stream) {
    auto queue = std::make_shared<FrameQueue>();
    UniqueFd writing(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0));
    const int socket_fd = socket.get();
    {
        // The socket passes from the attempts to the slot under one lock, so a reset finds it
        // in one of them or has come before and stops the session here.
        std::lock_guard lock(channel_.slot_mutex);
        std::erase(channel_.attempts, socket_fd);
        if (!writing || channel_.resets != resets || !stream.current()) {
            shut(socket_fd);
            return;
        }
        if (channel_.slot) {
            shut(channel_.slot->socket.get());
            channel_.slot->sender->close();
        }
        channel_.slot = WriterPair{queue, std::move(socket)};
        channel_.connected = true;
    }
    log::info(kTransferLog, "makinenin pano kanalına bağlanıldı");

    std::thread sender;
    try {
        // The descriptor rides in a shared box only so the body can be a std::function.
        sender = start_named_thread("pelsar-xfer-tx",
                                    [queue, fd = std::make_shared<UniqueFd>(std::move(writing))] {
                                        transfer_send_loop(queue, std::move(*fd));
                                    });
    } catch (const std::system_error&) {
    }
    while (sender.joinable()) {
        ReadFrame read = read_frame(reader);
        if (read.status == ReadStatus::TimedOut && !read.started && upload_running()) {
            continue;  // the agent may stay quiet until the upload's result
        }
        if (read.status != ReadStatus::Ok || read.oversized) {
            cancel_download("unavailable");
            break;
        }
        dispatch_frame(read.frame);
    }

    if (stream.current()) {
        take_writer_pair();
        log::info(kTransferLog, "pano kanalı kapandı");
    }
    queue->close();
    if (sender.joinable()) sender.join();
}

std::uint64_t TransferCore::resets_so_far() {
    std::lock_guard lock(channel_.slot_mutex);
    return channel_.resets;
}

// Puts the attempt's socket where a reset shuts it; false when a reset came since the attempt
// began or the stream has ended, so no reset can come between this check and a blocking read.
bool TransferCore::enter_attempt(int fd, std::uint64_t resets, const StreamTicket& stream) {
    std::lock_guard lock(channel_.slot_mutex);
    if (channel_.resets != resets || !stream.current()) return false;
    channel_.attempts.push_back(fd);
    return true;
}

// While the socket is still open, so the number is not another's yet.
void TransferCore::leave_attempt(int fd) {
    std::lock_guard lock(channel_.slot_mutex);
    std::erase(channel_.attempts, fd);
}

namespace {

tl::expected<UniqueFd, std::string> connect_to(const std::string& host, const ChannelTimes& times,
                                               const StreamTicket& stream) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(kTransferPort);
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
        return tl::unexpected(std::string("adres çözülemedi"));
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
    UniqueFd fd(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return tl::unexpected(errno_text(errno));
    if (::connect(fd.get(), found->ai_addr, found->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return tl::unexpected(errno_text(errno));
        // Wait in short steps so that a stop is noticed while the machine does not answer.
        auto left = times.connect;
        while (true) {
            pollfd p{fd.get(), POLLOUT, 0};
            const auto step = std::min<std::chrono::milliseconds>(left, kPauseStep);
            const int ready = ::poll(&p, 1, static_cast<int>(step.count()));
            if (ready < 0 && errno != EINTR) return tl::unexpected(errno_text(errno));
            if (ready > 0) break;
            left -= step;
            if (left.count() <= 0) return tl::unexpected(errno_text(ETIMEDOUT));
            if (!stream.current()) return tl::unexpected(std::string("yayın durdu"));
        }
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
        if (error != 0) return tl::unexpected(errno_text(error));
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return tl::unexpected(errno_text(errno));
    }
    int one = 1;
    if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        return tl::unexpected(errno_text(errno));
    }
    if (auto r = set_time_out(fd.get(), SO_SNDTIMEO, times.send); !r)
        return tl::unexpected(r.error());
    if (auto r = set_time_out(fd.get(), SO_RCVTIMEO, times.greeting); !r) {
        return tl::unexpected(r.error());
    }
    return fd;
}

}  // namespace

// One attempt: connect, greet, run the session. Success means a session ran or a reset ended
// the attempt before its session, which is not the machine's failure.
tl::expected<void, std::string> TransferCore::attempt(const std::string& host,
                                                      const ChannelTimes& times,
                                                      const AttemptHook& hook,
                                                      const StreamTicket& stream) {
    const std::uint64_t resets = resets_so_far();
    auto fd = connect_to(host, times, stream);
    if (!fd) return tl::unexpected(fd.error());
    if (hook) hook(AttemptStep::Connected);
    UniqueFd reading(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0));
    if (!reading) return tl::unexpected(errno_text(errno));
    ByteReader reader = socket_reader(reading.get());
    if (!enter_attempt(fd->get(), resets, stream)) return {};
    ReadStatus status;
    tl::expected<void, std::string> ready;
    if (!read_greeting(reader, &status)) {
        ready = tl::unexpected(std::string("beklenmeyen selam"));
    } else {
        ready = set_time_out(fd->get(), SO_RCVTIMEO, times.session_receive);
    }
    if (!ready) {
        leave_attempt(fd->get());
        return ready;
    }
    if (hook) hook(AttemptStep::Greeted);
    run_session(std::move(*fd), reader, resets, stream);
    return {};
}

void TransferCore::run_channel(std::string host, const StreamTicket& stream) {
    {
        std::lock_guard lock(channel_.host_mutex);
        channel_.host = host;
    }
    const ChannelTimes times = channel_times();
    AttemptHook hook;
    {
        std::lock_guard lock(channel_.times_mutex);
        hook = channel_.attempt_hook;
    }
    bool report_failure = true;
    while (stream.current()) {
        if (auto outcome = attempt(host, times, hook, stream); !outcome) {
            if (report_failure && stream.current()) {
                log::info(kTransferLog, "makinede pano kanalı yok ({}); pano eşitlenmez",
                          outcome.error());
            }
            report_failure = false;
        } else {
            report_failure = true;
        }
        for (int i = 0; i < times.pause_steps; ++i) {
            if (!stream.current()) return;
            std::this_thread::sleep_for(kPauseStep);
        }
    }
}

bool TransferCore::connected() {
    return channel_.connected.load();
}

std::optional<FrameSender> TransferCore::writer() {
    std::lock_guard lock(channel_.slot_mutex);
    if (!channel_.slot) return std::nullopt;
    return channel_.slot->sender;
}

bool send_frame(const FrameSender& sender, FrameKind kind, std::string payload) {
    return sender->push(TransferFrame{static_cast<std::uint8_t>(kind), std::move(payload)});
}

std::string TransferCore::stream_host() {
    std::lock_guard lock(channel_.host_mutex);
    return channel_.host;
}

void TransferCore::reset() {
    request_upload_cancel();
    cancel_download("unavailable");
    clear_offer();
    {
        // Counted before the slot is emptied: a session installed before the count is taken
        // out below, one installing after it sees the count and stops.
        std::lock_guard lock(channel_.slot_mutex);
        ++channel_.resets;
        for (const int fd : channel_.attempts) shut(fd);
    }
    take_writer_pair();
    clear_clipboard_state();
}

void TransferCore::set_channel_times_for_testing(const ChannelTimes& times) {
    std::lock_guard lock(channel_.times_mutex);
    channel_.times = times;
}

void TransferCore::set_attempt_hook_for_testing(AttemptHook hook) {
    std::lock_guard lock(channel_.times_mutex);
    channel_.attempt_hook = std::move(hook);
}

ChannelTimes TransferCore::channel_times() {
    std::lock_guard lock(channel_.times_mutex);
    return channel_.times;
}

void TransferCore::dispatch_frame(const TransferFrame& frame) {
    const std::string_view payload = frame.payload;
    switch (static_cast<FrameKind>(frame.kind)) {
        case FrameKind::ClipboardText:
            handle_clipboard_text(payload);
            break;
        case FrameKind::FileHeader:
            handle_file_header(payload);
            break;
        case FrameKind::FileData:
            handle_file_data(payload);
            break;
        case FrameKind::FileEnd:
            handle_file_end();
            break;
        case FrameKind::FileResult:
            handle_file_result(payload);
            break;
        case FrameKind::FileOffer:
            handle_file_offer(payload);
            break;
        default:
            break;  // read completely and ignored
    }
}

}  // namespace pelsar::stream
