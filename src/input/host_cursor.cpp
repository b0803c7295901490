#include "input/host_cursor.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "input/input_capture.h"

namespace pelsar::stream {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kTarget = "stream.input";

// Threads of the channel; every start retires those that ended, and process exit retires the
// rest after telling them to stop.
struct Threads {
    std::mutex mutex;
    std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> running;
    std::atomic<bool> stopping{false};
    ~Threads() {
        stopping.store(true);
        std::lock_guard lock(mutex);
        for (auto& [thread, done] : running)
            if (thread.joinable()) thread.join();
    }
};

Threads& threads() {
    static Threads t;
    return t;
}

bool current(const StreamTicket& stream) {
    return stream.current() && !threads().stopping.load();
}

// Waits for `events` on `fd` in 100 ms slices up to `limit`; 1 ready, 0 timed out, -1 error,
// -2 the stream ended.
int wait_for(int fd, short events, std::chrono::milliseconds limit, const StreamTicket& stream) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (!current(stream)) return -2;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, 100);
        if (n > 0) return 1;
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
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &len);
        if (ready < 0 || error != 0)
            return tl::unexpected(std::string(std::strerror(error ? error : errno)));
    }
    return s;
}

// Reads lines until the connection ends, fails or the stream ends.
void read_lines(int fd, const StreamTicket& stream) {
    HostCursorLines lines(
        [&stream](std::string_view line) { handle_host_cursor_line(line, stream); });
    char buffer[kHostCursorMaxLine];
    for (;;) {
        const int ready = wait_for(fd, POLLIN, 500ms, stream);
        if (ready == -2 || ready < 0) return;
        if (ready == 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) return;
        if (!lines.feed(std::string_view(buffer, static_cast<std::size_t>(n)))) return;
    }
}

}  // namespace

void handle_host_cursor_line(std::string_view raw, const StreamTicket& stream) {
    const std::string_view line = utf8::trim(raw);
    if (line == "hidden") {
        set_host_cursor_visible(false);
    } else if (line == "visible") {
        set_host_cursor_visible(true);
    } else if (line == "audio ok") {
        if (stream.set_host_audio(HostAudioPresence::Present))
            log::info(kTarget, "makinenin ses çıkışı: {}", "var");
    } else if (line == "audio none") {
        if (stream.set_host_audio(HostAudioPresence::Absent))
            log::info(kTarget, "makinenin ses çıkışı: {}",
                      "YOK — yayında ses gelmez, ses düğmesi pasif");
    }
}

void host_cursor_loop(const std::string& host, const StreamTicket& stream, std::uint16_t port) {
    bool failure_logged = false;
    while (current(stream)) {
        if (auto connection = connect_to(host, port, stream)) {
            log::info(kTarget, "makinenin imleç bildirimine bağlanıldı");
            read_lines(connection->get(), stream);
            set_host_cursor_visible(true);
            failure_logged = false;
            // Closed once the cursor shows again, and before the wait.
            connection->reset();
        } else if (!failure_logged && current(stream)) {
            failure_logged = true;
            log::info(kTarget,
                      "makinenin imleç bildirimi yok ({}); pencere modunda fare konum olarak gider",
                      connection.error());
        }
        for (int i = 0; i < 30; ++i) {
            if (!current(stream)) return;
            std::this_thread::sleep_for(100ms);
        }
    }
}

tl::expected<void, std::string> start_host_cursor_thread(const std::string& host,
                                                         const StreamTicket& stream,
                                                         std::uint16_t port) {
    Threads& t = threads();
    std::lock_guard lock(t.mutex);
    t.running.remove_if([](auto& entry) {
        if (!entry.second->load()) return false;
        entry.first.join();
        return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        t.running.emplace_back(std::thread([host, stream, port, done] {
                                   set_current_thread_name("pelsar-host-cursor");
                                   host_cursor_loop(host, stream, port);
                                   done->store(true);
                               }),
                               done);
    } catch (const std::system_error& e) {
        return tl::unexpected(std::string(e.what()));
    }
    return {};
}

}  // namespace pelsar::stream
