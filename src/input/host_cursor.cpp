/*
 * Keeps a TCP connection to the host's agent for as long as a stream is current and applies the
 * lines it sends. The loop connects, reads until the connection ends, resets the cursor to
 * visible, pauses and tries again. Received bytes pass through a line cutter to the line handler,
 * which updates the shared cursor state or the stream's audio record. Waits on the socket and
 * between attempts are cut into 100 ms slices, so that the end of the stream is noticed between
 * them.
 */
#include "input/host_cursor.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <tl/expected.hpp>

#include "base/log.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace pelsar::stream {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kTarget = "stream.input";

// Waits for `events` on `fd` in 100 ms slices up to `limit`; 1 ready, 0 timed out, -1 error,
// -2 the stream ended.
int wait_for(int fd, short events, std::chrono::milliseconds limit, const StreamTicket& stream) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (!stream.current()) return -2;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, 100);
        // Ready also covers an error or hang-up that poll reports, so callers must still check the
        // socket itself.
        if (n > 0) return 1;
        // A signal only cuts the slice short; the loop goes on until the limit.
        if (n < 0 && errno != EINTR) return -1;
    }
    return 0;
}

tl::expected<UniqueFd, std::string> connect_to(const std::string& host, std::uint16_t port,
                                               const StreamTicket& stream) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
        return tl::unexpected(std::string("adres çözülemedi"));
    // Non-blocking, so that connect returns at once and the wait for it can stop when the stream
    // ends.
    UniqueFd s(::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        found->ai_protocol));
    if (!s) {
        ::freeaddrinfo(found);
        return tl::unexpected(std::string(std::strerror(errno)));
    }
    const int rc = ::connect(s.get(), found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    if (rc != 0 && errno != EINPROGRESS) return tl::unexpected(std::string(std::strerror(errno)));
    if (rc != 0) {
        const int ready = wait_for(s.get(), POLLOUT, 2000ms, stream);
        if (ready == -2) return tl::unexpected(std::string("yayın bitti"));
        if (ready == 0) return tl::unexpected(std::string("bağlantı zaman aşımına uğradı"));
        // A socket turns writable when its connect fails too; SO_ERROR tells the two apart.
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &len);
        if (ready < 0 || error != 0)
            return tl::unexpected(std::string(std::strerror(error ? error : errno)));
    }
    return s;
}

// Reads lines until the connection ends, fails or the stream ends.
void read_lines(int fd, HostCursor& cursor, const StreamTicket& stream) {
    // Made anew for each connection, so half a line left by a dropped one cannot join the next
    // one's first line.
    HostCursorLines lines([&cursor, &stream](std::string_view line) {
        handle_host_cursor_line(line, cursor, stream);
    });
    char buffer[kHostCursorMaxLine];
    for (;;) {
        const int ready = wait_for(fd, POLLIN, 500ms, stream);
        if (ready == -2 || ready < 0) return;
        // Silence is normal: the agent may have nothing to tell, so a timeout does not close the
        // connection.
        if (ready == 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        // Zero means that the agent closed its side.
        if (n <= 0) return;
        if (!lines.feed(std::string_view(buffer, static_cast<std::size_t>(n)))) return;
    }
}

}  // namespace

void handle_host_cursor_line(std::string_view raw, HostCursor& cursor, const StreamTicket& stream) {
    const std::string_view line = utf8::trim(raw);
    if (line == "hidden") {
        cursor.set_visible(false);
    } else if (line == "visible") {
        cursor.set_visible(true);
    } else if (line == "audio ok") {
        // The log line is written only when the stream's record call returns true.
        if (stream.set_host_audio(HostAudioPresence::Present))
            log::info(kTarget, "makinenin ses çıkışı: {}", "var");
    } else if (line == "audio none") {
        if (stream.set_host_audio(HostAudioPresence::Absent))
            log::info(kTarget, "makinenin ses çıkışı: {}",
                      "YOK — yayında ses gelmez, ses düğmesi pasif");
    }
}

void host_cursor_loop(HostCursor& cursor, const std::string& host, const StreamTicket& stream,
                      std::uint16_t port, std::atomic<unsigned>* attempts) {
    // Limits the log to one line per run of failed attempts; a successful connection arms it
    // again.
    bool failure_logged = false;
    while (stream.current()) {
        if (auto connection = connect_to(host, port, stream)) {
            log::info(kTarget, "makinenin imleç bildirimine bağlanıldı");
            read_lines(connection->get(), cursor, stream);
            // Without a connection nothing would report the cursor's return, and a last "hidden"
            // would keep the surfaces sending relative moves.
            cursor.set_visible(true);
            failure_logged = false;
            // Closed once the cursor shows again, and before the wait.
            connection->reset();
        } else if (!failure_logged && stream.current()) {
            failure_logged = true;
            log::info(kTarget,
                      "makinenin imleç bildirimi yok ({}); pencere modunda fare konum olarak gider",
                      connection.error());
        }
        if (attempts) attempts->fetch_add(1);
        // 30 slices of 100 ms make a pause of about 3 s, after a failed attempt and a closed
        // connection alike.
        for (int i = 0; i < 30; ++i) {
            if (!stream.current()) return;
            std::this_thread::sleep_for(100ms);
        }
    }
}

}  // namespace pelsar::stream
