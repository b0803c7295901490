// The fake-host-http program as the demo starts it, on the standard ports of an address of each
// test's own: a taken port ends it with one line, and the client's real engine pairs through the
// PIN file, launches and streams the moving test card, prints the input it decodes, then resumes
// on the same fixed ports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "card_picture.h"
#include "core/connection.h"
#include "fake_services.h"
#include "stream/manager.h"
#include "stream/session.h"
#include "stream/tessaline_engine.h"

using namespace std::chrono_literals;
using namespace pelsar::testing;

namespace {

// One run of the program with its standard output read line by line.
class Program {
  public:
    // Both pipes exist before the fork so that the child can put their write ends on its standard
    // output and error. The parent then closes its own copies of those ends; otherwise its reads
    // would never meet the end of file when the program ends.
    explicit Program(std::vector<std::string> args) {
        int out[2], err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            ::close(out[0]);
            ::close(err[0]);
            std::vector<char*> argv{const_cast<char*>(FAKE_HOST_HTTP_PROGRAM)};
            // argv points into the strings of `args`, which stay alive in the child until execv
            // replaces it.
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(FAKE_HOST_HTTP_PROGRAM, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        err_ = err[0];
        // Reads on its own thread for the program's whole life, so a full pipe never blocks the
        // program and the tests can look at the lines while it runs. The loop ends at end of file,
        // once the write end is closed.
        reader_ = std::thread([this, fd = out[0]] {
            FILE* in = ::fdopen(fd, "r");
            char line[512];
            while (std::fgets(line, sizeof line, in) != nullptr) {
                std::string text(line);
                if (!text.empty() && text.back() == '\n') text.pop_back();
                std::lock_guard lock(mutex_);
                lines_.push_back(text);
            }
            std::fclose(in);
        });
    }
    // Kills and reaps a program that finish() has not waited for, as after a failed assertion.
    // This comes before the join, because the reader returns only when the program's end closes
    // the pipe; joining first could hang.
    ~Program() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
        ::close(err_);
    }

    // Polls every 20 ms for a line equal to the whole of `line`. Lines are never removed, so one
    // printed before the call counts as well.
    bool wait_line(const std::string& line, std::chrono::milliseconds limit = 10s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (has_line(line)) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    bool has_line(const std::string& line) const {
        std::lock_guard lock(mutex_);
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Waits for the end (after SIGTERM when `stop`); the exit code, or -1 after a signal.
    int finish(bool stop) {
        if (stop) ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Keeps the destructor from signalling a process id that has been reaped and may belong to
        // another process by then.
        exited_ = true;
        // After the join every line the program printed is in lines_, so lines() is complete once
        // finish() has returned.
        reader_.join();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Reads until end of file, so it returns only when the program has closed its standard error.
    // The bytes are taken out of the pipe, and a second call finds nothing.
    std::string error_text() const {
        std::string text;
        char buffer[512];
        for (ssize_t n; (n = ::read(err_, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

  private:
    pid_t pid_ = -1;
    int err_ = -1;
    bool exited_ = false;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A socket of another program on `address`:`port`.
int hold_port(const char* address, std::uint16_t port, bool tcp) {
    // Only the TCP socket listens; for UDP the bind alone occupies the port. The caller owns the
    // socket and keeps the port taken until it closes it.
    const int s = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (tcp && ::listen(s, 1) != 0))
        std::abort();
    return s;
}

// Decodes what the engine hands it and keeps the first picture from the fifth on, the latest one
// and their count.
class CardSink final : public tessaline::VideoDecoder {
  public:
    // What the sink shares with the test. The test holds it through a shared_ptr, so the count and
    // pictures outlive a sink and run on when a second start makes a new one. The mutex guards all
    // the fields, as the engine delivers while the test reads.
    struct Record {
        std::mutex mutex;
        int pictures = 0;
        std::optional<Picture> early, latest;
    };
    explicit CardSink(std::shared_ptr<Record> record) : record_(std::move(record)) {}

    std::int32_t setup(const tessaline::VideoSetup&) override {
        decoder_ = std::make_unique<CardDecoder>();
        return 0;
    }
    std::int32_t submit_decode_unit(const tessaline::DecodeUnit& unit) override {
        std::vector<std::uint8_t> access_unit;
        // The unit arrives as separate buffers; they are joined in order because the decoder takes
        // one whole access unit in contiguous bytes.
        for (std::size_t i = 0; i < unit.buffers.size(); ++i) {
            const auto& data = unit.buffers[i].data;
            access_unit.insert(access_unit.end(), data.begin(), data.end());
        }
        for (Picture& p : decoder_->decode(access_unit, unit.frame_number)) {
            std::lock_guard lock(record_->mutex);
            // The early picture is copied before the move below, which would leave its planes
            // empty. The count reaches 5 with the fifth picture, and the check on `early` keeps
            // later ones from replacing it.
            if (++record_->pictures >= 5 && !record_->early) record_->early = p;
            record_->latest = std::move(p);
        }
        return 0;
    }
    void start() override {}
    void stop() override {}
    std::uint32_t supported_formats() override { return 0x1; }
    std::optional<tessaline::DecoderCapabilities> capabilities() override { return {}; }

  private:
    std::shared_ptr<Record> record_;
    std::unique_ptr<CardDecoder> decoder_;
};

}  // namespace

TEST(MachineProgram, ATakenStandardPortEndsItWithOneLine) {
    struct Case {
        const char* address;
        std::uint16_t port;
        bool tcp;
    };
    // The HTTP side's port and each kind of the streaming side's.
    for (const Case c : {Case{"127.93.0.11", 47989, true}, Case{"127.93.0.12", 48010, true},
                         Case{"127.93.0.13", 47998, false}, Case{"127.93.0.14", 47999, false},
                         Case{"127.93.0.15", 48000, false}}) {
        SCOPED_TRACE(std::string(c.address) + ":" + std::to_string(c.port));
        // Taken before the program starts, so its own bind to this address and port must fail.
        const int held = hold_port(c.address, c.port, c.tcp);
        Program program({"--stream", "--bind", c.address, "--standard-ports", "--test-card", "30"});
        // No signal is sent: the program has to give up by itself with code 1. Its end also lets
        // error_text() read to the end of file.
        EXPECT_EQ(program.finish(false), 1);
        const std::string error = program.error_text();
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
        EXPECT_NE(error.find(std::string(c.address) + ":" + std::to_string(c.port)),
                  std::string::npos)
            << error;
        EXPECT_NE(error.find("Address already in use"), std::string::npos) << error;
        // Nothing may reach standard output, not even the line with the ports, when one of the
        // ports is missing.
        EXPECT_TRUE(program.lines().empty());
        ::close(held);
    }
}

TEST(MachineProgram, TheRealEngineStreamsTheMovingCardFromTheStandardPorts) {
    constexpr const char* kAddress = "127.93.0.21";
    const auto dir =
        std::filesystem::temp_directory_path() / ("pelsar-machine-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left, above all an old PIN
    // file.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto pin_path = dir / "pin";
    Program program({"--stream", "--bind", kAddress, "--standard-ports", "--test-card", "30",
                     "--pin-file", pin_path.string()});
    // This line tells that the program has its HTTP ports, so the client must not connect before
    // it.
    ASSERT_TRUE(program.wait_line("http 47989 https 47984")) << program.error_text();

    namespace stream = pelsar::stream;
    auto record = std::make_shared<CardSink::Record>();
    auto services = std::make_shared<stream::testing::FakeServices>();
    services->video = [record](auto) -> stream::VideoDecoderResult {
        return std::make_unique<CardSink>(record);
    };
    stream::StreamManagerParts parts = stream::testing::fake_parts(services);
    parts.stream_dir = dir / "stream";
    // The PIN reaches the machine as the demo's service relays it: a whole line, renamed into
    // place.
    parts.emit_phase = [pin_path](const stream::StreamPhase& phase) {
        if (const auto* pairing = std::get_if<stream::phase::Pairing>(&phase)) {
            const auto part = pin_path.string() + ".part";
            // The temporary stream is closed at the end of this statement, so the whole line is
            // written before the rename makes it visible under the name the program reads.
            std::ofstream(part) << pairing->pin << "\n";
            std::filesystem::rename(part, pin_path);
        }
    };
    // The engine and the three session functions below replace the fake parts, so that pairing,
    // launch and streaming run against the program over the network.
    parts.engine = *stream::tessaline_engine();
    auto sessions = stream::host_session_parts();
    parts.open_session = std::move(sessions.open_session);
    parts.pair_with_pin = std::move(sessions.pair_with_pin);
    parts.end_host_session = std::move(sessions.end_host_session);
    auto manager = std::make_shared<stream::StreamManager>(std::move(parts));
    stream::StreamTarget target;
    target.host = kAddress;
    target.port = 47989;
    target.width = 1280;
    target.height = 720;

    // Waits up to about ten seconds, 1000 rounds of 10 ms. The lock is released before each sleep,
    // or the sink could not add pictures meanwhile.
    const auto wait_pictures = [&](int at_least) {
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard lock(record->mutex);
                if (record->pictures >= at_least) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    auto started = stream::start_stream(manager, target, manager->capture_start_epoch());
    ASSERT_TRUE(started) << started.error().text();
    // Checked without waiting, as start_stream has succeeded and pairing needed the PIN this line
    // asks for.
    EXPECT_TRUE(program.has_line("pin?"));
    EXPECT_TRUE(program.wait_line("paired"));
    ASSERT_TRUE(wait_pictures(40));
    {
        std::lock_guard lock(record->mutex);
        ASSERT_TRUE(record->early && record->latest);
        for (const Picture* p : {&*record->early, &*record->latest}) {
            SCOPED_TRACE("picture " + std::to_string(p->number));
            ASSERT_EQ(p->width, 1280);
            EXPECT_EQ(field_faults(*p, 8), "");
            // The picture's own number gives the expected place, so lost pictures do not matter.
            // At 1280 wide the step is 20 and the block 80 wide: picture 5 stands at 100, and
            // picture 70 at 1400 % 1200 = 200.
            EXPECT_NEAR(block_left(*p), expected_block_left(1280, static_cast<int>(p->number)), 2);
        }
        EXPECT_NE(block_left(*record->early), block_left(*record->latest)) << "the block stood";
    }

    // Each input event the machine decodes is one line of its output, so the demo's host log
    // shows the keys and the mouse arriving.
    ASSERT_TRUE(manager->connection_slot()->with_connection([](const stream::Connection& c) {
        c.send_keyboard_event(0x41, 3, 0);
        c.send_mouse_move(3, -2);
    }));
    // Waited for, since the event crosses the network and is printed by another process.
    EXPECT_TRUE(program.wait_line("input: key 0x41 3 0"));
    EXPECT_TRUE(program.wait_line("input: move 3 -2"));

    // A second start resumes: the streaming side starts anew on the same fixed ports.
    stream::stop_stream(*manager, false, std::nullopt, std::nullopt);
    // Taken between the stop and the second start, so the ten further pictures awaited below have
    // to come from the resumed stream.
    const int before = [&] {
        std::lock_guard lock(record->mutex);
        return record->pictures;
    }();
    started = stream::start_stream(manager, target, manager->capture_start_epoch());
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_TRUE(wait_pictures(before + 10));
    stream::stop_stream(*manager, false, std::nullopt, std::nullopt);
    tessaline::core::retire_termination_thread();

    // SIGTERM must lead to an orderly exit with code 0. This has to precede the reads of errors
    // and lines, which are complete only after the program's end.
    EXPECT_EQ(program.finish(true), 0);
    const std::string errors = program.error_text();
    EXPECT_EQ(errors, "");
    const auto lines = program.lines();
    // One pairing in the whole run: the second start had to get by with the first one.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "paired"), 1);
    for (const auto& line : lines) EXPECT_EQ(line.find("pairing failed"), std::string::npos);
    std::filesystem::remove_all(dir);
}
