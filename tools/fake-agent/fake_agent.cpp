/*
 * Plays the agent's end of the transfer connection on one background thread, which accepts a
 * client, serves it to its end and only then accepts the next. Serving sends the scripted greeting
 * and the offer, then loops over poll, keep-alive, receive and frame parsing; a complete frame is
 * handled on that same thread, which may stream a file or answer an upload. Other threads read the
 * recorded state under mutex_, write through the same send path and wait on changed_. Where
 * write_mutex_ and mutex_ are both needed, write_mutex_ is taken first.
 */
#include "fake_agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "listener.h"

namespace pelsar::fake_agent {
namespace {

constexpr std::size_t kChunk = 65536;

// Kind, then the length with its highest byte first; each cast keeps the low 8 bits of the shifted
// value. Kind 3 with length 65,540 gives 03 00 01 00 04.
std::string header_bytes(std::uint8_t kind, std::uint32_t length) {
    std::string out(1, static_cast<char>(kind));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
    return out;
}

std::string frame_bytes(std::uint8_t kind, const std::string& payload) {
    return header_bytes(kind, static_cast<std::uint32_t>(payload.size())) + payload;
}

std::string id_prefix(std::uint32_t id) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(id >> shift));
    return out;
}

}  // namespace

// The listener is opened before the thread exists, so a failure to bind reaches the caller and
// accept_loop has a valid descriptor from the start. The thread's raw pointer stays good because
// the destructor joins it.
std::unique_ptr<FakeAgent> FakeAgent::start(AgentConfig config, std::string* error) {
    std::unique_ptr<FakeAgent> agent(new FakeAgent(std::move(config)));
    agent->listener_ = listen_on(agent->config_.bind_address, agent->config_.port, error);
    if (agent->listener_ < 0) return nullptr;
    agent->acceptor_ = std::thread([a = agent.get()] { a->accept_loop(); });
    return agent;
}

FakeAgent::FakeAgent(AgentConfig config) : config_(std::move(config)) {}

// The order matters: stopping_ is set before the shutdown wakes serve, and the join comes before
// the closes because the thread uses listener_ and upload_file_. With no client, accept_loop sees
// the flag within its 100 ms poll; a scripted sleep in progress is waited out.
FakeAgent::~FakeAgent() {
    stopping_ = true;
    drop_connection();
    if (acceptor_.joinable()) acceptor_.join();
    if (listener_ >= 0) ::close(listener_);
    if (upload_file_ != nullptr) std::fclose(upload_file_);
}

void FakeAgent::note_change() {
    changed_.notify_all();
}

std::chrono::steady_clock::time_point FakeAgent::now() const {
    return config_.clock ? config_.clock() : std::chrono::steady_clock::now();
}

void FakeAgent::accept_loop() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        serve(fd);  // one connection at a time, as the client keeps one
    }
}

void FakeAgent::serve(int fd) {
    {
        // client_ must be set before the greeting, as send_raw takes its descriptor from there.
        // Offers, send times and turns start afresh for the connection, while received bytes,
        // frames and uploads run on over all of them.
        std::lock_guard lock(mutex_);
        client_ = fd;
        ++connections_;
        offered_.clear();
        send_times_.assign(1, now());
        turns_ = 0;
    }
    note_change();
    switch (config_.greeting) {
        case Greeting::Lf:
            send_raw("pelsar-transfer 1\n");
            break;
        case Greeting::CrLf:
            send_raw("pelsar-transfer 1\r\n");
            break;
        case Greeting::Version2:
            send_raw("pelsar-transfer 2\n");
            break;
        case Greeting::None:
            break;
        case Greeting::Late:
            std::this_thread::sleep_for(std::chrono::seconds(4));
            send_raw("pelsar-transfer 1\n");
            break;
        case Greeting::TooLong:
            send_raw(std::string(9000, 'p') + "\n");
            break;
        case Greeting::WithFrames:
            send_raw("pelsar-transfer 1\n" + frame_bytes(1, "bir") + frame_bytes(1, "iki"));
            break;
    }
    if (config_.offer_dir) {
        nlohmann::ordered_json files = nlohmann::ordered_json::array();
        std::vector<std::filesystem::path> paths;
        for (const auto& entry : std::filesystem::directory_iterator(*config_.offer_dir)) {
            if (entry.is_regular_file()) paths.push_back(entry.path());
        }
        // Directory order is unspecified, so sorting makes the ids repeatable: a.txt gets 1 and
        // b.txt gets 2.
        std::sort(paths.begin(), paths.end());
        std::uint32_t id = 1;
        for (const auto& p : paths) {
            files.push_back({{"id", id},
                             {"name", p.filename().string()},
                             {"size", std::filesystem::file_size(p)}});
            std::lock_guard lock(mutex_);
            offered_.emplace_back(id++, p);
        }
        send_frame(7, nlohmann::ordered_json{{"files", files}}.dump());
    }

    std::string buffer;
    auto last_keep_alive = now();
    while (!stopping_) {
        pollfd p{fd, POLLIN, 0};
        // The 20 ms limit keeps the loop turning while the client is silent, so that stopping_ and
        // the keep-alive are still looked at.
        const int ready = ::poll(&p, 1, 20);
        const auto turn_time = now();
        if (config_.keep_alive.count() > 0 && turn_time - last_keep_alive >= config_.keep_alive) {
            send_frame(0, "");
            // Counted from this turn, not from the time it was due: with 5000 ms and a turn at
            // 5013, the next is due at 10013, and a late turn causes no burst.
            last_keep_alive = turn_time;
        }
        {
            std::lock_guard lock(mutex_);
            // Counted after the keep-alive check, so a risen count means that a keep-alive due in
            // that turn has been dealt with. After stepping the configured clock, wait for two
            // more turns, as one may have read the old time.
            ++turns_;
        }
        note_change();
        if (ready <= 0) continue;
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        {
            std::lock_guard lock(mutex_);
            received_.append(chunk, static_cast<std::size_t>(n));
        }
        while (buffer.size() >= 5) {
            // Read as unsigned, since a plain char of 0x80 or more could turn negative and spoil
            // the shifts. Length bytes 00 00 01 02 give 258.
            const auto* u = reinterpret_cast<const unsigned char*>(buffer.data());
            const std::uint32_t length = (std::uint32_t{u[1]} << 24) | (std::uint32_t{u[2]} << 16) |
                                         (std::uint32_t{u[3]} << 8) | std::uint32_t{u[4]};
            if (buffer.size() < 5 + std::size_t{length}) break;
            Frame frame{u[0], buffer.substr(5, length)};
            buffer.erase(0, 5 + std::size_t{length});
            // Handled before it is recorded, so whoever finds the frame in received_frames() knows
            // that its handling is over.
            handle(frame);
            {
                std::lock_guard lock(mutex_);
                frames_.push_back(std::move(frame));
            }
            note_change();
        }
    }
    {
        std::lock_guard lock(mutex_);
        client_ = -1;
    }
    // client_ is cleared first, so new senders return false; taking write_mutex_ then waits for a
    // write in progress, which would otherwise go on with a closed or reused descriptor number.
    // mutex_ is released before, to keep send_raw's lock order.
    std::lock_guard write_lock(write_mutex_);
    ::close(fd);
    note_change();
}

void FakeAgent::handle(const Frame& frame) {
    switch (frame.kind) {
        case 8: {  // FileRequest
            auto v = nlohmann::json::parse(frame.payload, nullptr, false);
            if (v.is_object() && v.contains("id") && v["id"].is_number_unsigned()) {
                send_file(v["id"].get<std::uint32_t>());
            }
            break;
        }
        case 2: {  // FileHeader of an upload
            auto v = nlohmann::json::parse(frame.payload, nullptr, false);
            if (!v.is_object()) break;
            upload_id_ = v.value("id", 0u);
            upload_name_ = v.value("name", std::string());
            upload_size_ = 0;
            if (config_.inbox_dir && upload_name_.find('/') == std::string::npos) {
                upload_file_ = std::fopen((*config_.inbox_dir / upload_name_).c_str(), "wb");
            }
            break;
        }
        case 3:  // FileData of an upload
            if (frame.payload.size() >= 4) {
                upload_size_ += frame.payload.size() - 4;
                if (upload_file_ != nullptr) {
                    std::fwrite(frame.payload.data() + 4, 1, frame.payload.size() - 4,
                                upload_file_);
                }
            }
            break;
        case 4:
            answer_upload();
            break;
        case 5:  // FileCancel
            if (upload_file_ != nullptr) std::fclose(upload_file_);
            upload_file_ = nullptr;
            upload_id_.reset();
            break;
        default:
            break;
    }
}

// Closing the file flushes it, so this comes before uploads() lists it and the result goes out.
// The upload is listed even when the script gives no answer.
void FakeAgent::answer_upload() {
    if (upload_file_ != nullptr) std::fclose(upload_file_);
    upload_file_ = nullptr;
    {
        std::lock_guard lock(mutex_);
        uploads_.emplace_back(upload_name_, upload_size_);
    }
    const std::uint32_t id = upload_id_.value_or(0);
    upload_id_.reset();
    if (config_.answer == UploadAnswer::None) return;
    if (config_.result_delay.count() > 0) std::this_thread::sleep_for(config_.result_delay);
    nlohmann::ordered_json result{{"id", id}, {"ok", config_.answer == UploadAnswer::Ok}};
    switch (config_.answer) {
        case UploadAnswer::Space:
            result["error"] = "space";
            break;
        case UploadAnswer::Name:
            result["error"] = "name";
            break;
        case UploadAnswer::Size:
            result["error"] = "size";
            break;
        case UploadAnswer::Other:
            result["error"] = "disk on fire";
            break;
        default:
            break;
    }
    send_frame(6, result.dump());
}

// Streams the whole file on the serving thread, so client frames, a cancel among them, wait until
// it returns. An id that was not offered on this connection, or a file that does not open, sends
// nothing.
void FakeAgent::send_file(std::uint32_t id) {
    std::filesystem::path path;
    {
        std::lock_guard lock(mutex_);
        for (auto& [offered, p] : offered_) {
            if (offered == id) path = p;
        }
    }
    if (path.empty()) return;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    ::fstat(fd, &st);
    const std::size_t file_size = static_cast<std::size_t>(st.st_size);
    const DownloadFault fault = config_.fault;
    auto header = [&](std::uint32_t hid, std::uint64_t size) {
        send_frame(2, nlohmann::ordered_json{{"id", hid}, {"size", size}}.dump());
    };
    // Data frames straight from the file, each built in one buffer and sent with one call.
    std::string frame;
    // Sends the bytes between the two offsets in chunks: 100,000 bytes go as 65,536 and 34,464.
    // The length field counts the 4-byte id too, and the content starts at 9, after 5 header and 4
    // id bytes. A short read ends the range with that frame unsent.
    auto data = [&](std::size_t from, std::size_t to) {
        for (std::size_t at = from; at < to; at += kChunk) {
            const std::size_t n = std::min(kChunk, to - at);
            frame = header_bytes(3, static_cast<std::uint32_t>(n + 4)) + id_prefix(id);
            frame.resize(9 + n);
            if (::pread(fd, frame.data() + 9, n, static_cast<off_t>(at)) !=
                static_cast<ssize_t>(n)) {
                return;
            }
            send_raw(frame);
        }
    };
    const std::size_t half = file_size / 2;
    switch (fault) {
        case DownloadFault::EndWithoutHeader:
            send_frame(4, "");
            return;
        case DownloadFault::SizeOffByOne:
            header(id, file_size + 1);
            break;
        case DownloadFault::ForeignId:
            header(id + 1000, file_size);
            break;
        default:
            header(id, file_size);
            break;
    }
    switch (fault) {
        case DownloadFault::ShortData:
            send_frame(3, id_prefix(id).substr(0, 2));
            data(0, file_size);
            send_frame(4, "");
            break;
        case DownloadFault::ByteTooMany:
            data(0, file_size);
            send_frame(3, id_prefix(id) + "!");
            send_frame(4, "");
            break;
        case DownloadFault::SecondHeader:
            data(0, half);
            header(id, file_size);
            data(half, file_size);
            send_frame(4, "");
            break;
        case DownloadFault::OkFalse:
            data(0, half);
            send_frame(6, R"({"id":)" + std::to_string(id) + R"(,"ok":false,"error":"disk"})");
            break;
        case DownloadFault::CloseMidFile:
            data(0, half);
            drop_connection();
            break;
        case DownloadFault::OversizedLength:
            data(0, half);
            send_raw(header_bytes(1, 1'048'577));
            break;
        case DownloadFault::Kind9:
            data(0, half);
            send_frame(9, "ignored");
            data(half, file_size);
            send_frame(4, "");
            break;
        case DownloadFault::Silence:
            break;
        default:
            data(0, file_size);
            send_frame(4, "");
            break;
    }
}

std::string FakeAgent::received_bytes() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<Frame> FakeAgent::received_frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

std::vector<std::pair<std::string, std::uint64_t>> FakeAgent::uploads() const {
    std::lock_guard lock(mutex_);
    return uploads_;
}

int FakeAgent::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

std::vector<std::chrono::steady_clock::time_point> FakeAgent::send_times() const {
    std::lock_guard lock(mutex_);
    return send_times_;
}

std::uint64_t FakeAgent::turns() const {
    std::lock_guard lock(mutex_);
    return turns_;
}

bool FakeAgent::connected() const {
    std::lock_guard lock(mutex_);
    return client_ >= 0;
}

// Calls done without holding mutex_, because done uses the getters that lock it. A change may
// therefore slip in between the check and the wait, so each wait lasts at most 20 ms before done
// is asked again, and once more at the deadline.
bool FakeAgent::wait_until(const std::function<bool(const FakeAgent&)>& done,
                           std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(*this)) {
        std::unique_lock lock(mutex_);
        if (changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                             std::chrono::milliseconds(20))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            lock.unlock();
            return done(*this);
        }
    }
    return true;
}

// Holds write_mutex_ for the whole text, so frames from different threads do not mix and serve
// cannot close the descriptor meanwhile. mutex_ is not held during ::send, which leaves
// drop_connection free to break off a blocked write.
bool FakeAgent::send_raw(const std::string& bytes) {
    std::lock_guard write_lock(write_mutex_);
    int fd;
    {
        std::lock_guard lock(mutex_);
        fd = client_;
    }
    if (fd < 0) return false;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    std::lock_guard lock(mutex_);
    // One entry for each completed write. The configured clock runs under mutex_ here, so it must
    // not call the agent's getters.
    send_times_.push_back(now());
    return true;
}

bool FakeAgent::send_frame(std::uint8_t kind, const std::string& payload) {
    return send_raw(frame_bytes(kind, payload));
}

bool FakeAgent::send_offer(const std::string& json) {
    return send_frame(7, json);
}

// Shuts down without closing: that wakes the poll in serve, which alone closes the descriptor.
// connected() may stay true until it has.
void FakeAgent::drop_connection() {
    std::lock_guard lock(mutex_);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
}

void FakeAgent::set_fault(DownloadFault fault) {
    config_.fault = fault;
}

void FakeAgent::set_answer(UploadAnswer answer) {
    config_.answer = answer;
}

}  // namespace pelsar::fake_agent
