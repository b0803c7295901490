// Download throughput through the fake agent (a separate process) against a bare socket-to-file
// copy of the same bytes, and the pace of a 64 MiB upload against its 10 MiB/s target. CPU time
// is this process's only, so the sending side is not counted.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "connection/current_stream.h"
#include "transfer/transfer.h"

// Three benchmarks share one lazily built environment: a temporary home, a spawned agent process
// and a transfer channel running on its own thread. The download and upload runs start work on
// that channel, then poll its progress state until it leaves "sending". The bare copy borrows only
// the files and directories and moves the bytes through a forked child instead. Each iteration
// measures its own wall and CPU time and hands both to one reporting helper, because the
// benchmarks are registered with manual timing.
extern char** environ;

namespace {

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kDownloadBytes = 256 * kMiB;
constexpr std::size_t kUploadBytes = 64 * kMiB;
// Given both to the agent as its bind address and to the channel thread, so the two must agree. On
// Linux the whole 127 block is loopback and needs no setup.
const std::string kAddress = "127.77.0.1";

// A running total of user and system time over all threads, so the channel thread's work is
// included. Callers subtract two readings.
double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Tests the condition before the deadline and before sleeping, so one that already holds returns
// true at once. The 1 ms poll can add about that much to a measured time.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The benchmarks read "sending" as still running and "done" as success; any other value ends their
// wait and counts as a failure.
std::string transfer_state(pelsar::stream::TransferChannel& transfer) {
    return transfer.progress_json()["state"].get<std::string>();
}

// A private home, an offered file and the fake agent process serving it.
class Setting {
  public:
    Setting() {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char templ[] = "/tmp/pelsar-bench-transfer-XXXXXX";
        root_ = ::mkdtemp(templ);
        for (auto d : {"home/Downloads", "offer", "inbox", "config"}) {
            std::filesystem::create_directories(root_ / d);
        }
        std::ofstream(root_ / "config" / "user-dirs.dirs")
            << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        // GLib caches the special directories, so the reload comes after the file and both
        // variables are in place. Without it a value cached earlier could send downloads outside
        // the temporary home.
        g_reload_user_special_dirs_cache();
        std::string bytes(kDownloadBytes, '\0');
        // The product is shifted, then cut to its low eight bits: index 1 gives 131 >> 7 = 1,
        // index 42 gives 42 and index 43 gives 44, so the bytes climb with an occasional skip.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 >> 7);
        std::ofstream(root_ / "offer" / "big.bin", std::ios::binary) << bytes;
        std::ofstream(root_ / "upload.bin", std::ios::binary) << bytes.substr(0, kUploadBytes);

        const std::string agent = std::string(PELSAR_BINARY_DIR) + "/tools/fake-agent/fake-agent";
        std::vector<std::string> args{agent,
                                      "--bind",
                                      kAddress,
                                      "--offer",
                                      (root_ / "offer").string(),
                                      "--inbox",
                                      (root_ / "inbox").string()};
        // These pointers refer to the strings in args, which must stay unchanged until the spawn;
        // the list has to end with a null pointer.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Keeps the agent's standard output out of the benchmark's report.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn(&agent_, agent.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        transfer_.reset();
        // The stream is taken in this thread, before the new one starts, so the destructor's end()
        // cannot come ahead of begin().
        channel_ = std::thread(
            [this, stream = streams_->begin()] { transfer_.run_channel(kAddress, stream); });
        wait_for([this] { return transfer_.send_pending() == 1; }, std::chrono::seconds(10));
    }
    // The stream is ended and the transfer reset before the join, which waits until run_channel
    // returns. The agent is stopped after both threads are finished, and the directory it serves
    // goes last.
    ~Setting() {
        streams_->end();
        transfer_.reset();
        if (channel_.joinable()) channel_.join();
        transfer_.join_upload_thread();
        // The initial -1 must not reach kill, where it would signal every process this user may
        // signal.
        if (agent_ > 0) {
            ::kill(agent_, SIGTERM);
            ::waitpid(agent_, nullptr, 0);
        }
        std::filesystem::remove_all(root_);
    }
    const std::filesystem::path& root() const { return root_; }
    pelsar::stream::TransferChannel& transfer() { return transfer_; }

  private:
    pelsar::stream::TransferChannel transfer_;
    std::filesystem::path root_;
    pid_t agent_ = -1;
    std::shared_ptr<pelsar::stream::CurrentStream> streams_ =
        std::make_shared<pelsar::stream::CurrentStream>();
    std::thread channel_;
};

// Built on the first call and destroyed at exit, so the files and the agent are made once. Each
// benchmark calls it before its timed section.
Setting& setting() {
    static Setting s;
    return s;
}

// Runs once per iteration and overwrites the counters, so they show the last iteration. For 256
// MiB in 0.5 s with 0.128 s of CPU they read 512 MiB/s and 0.5 ms per MiB.
void report(benchmark::State& state, double wall, double cpu, std::size_t bytes) {
    state.SetIterationTime(wall);
    state.counters["MiB_per_s"] = static_cast<double>(bytes) / kMiB / wall;
    state.counters["cpu_ms_per_MiB"] = cpu * 1000 / (static_cast<double>(bytes) / kMiB);
}

void BM_DownloadThroughFakeAgent(benchmark::State& state) {
    Setting& s = setting();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu = cpu_seconds();
        s.transfer().start_download();
        // Relies on start_download having set "sending" by the time it returns; otherwise the wait
        // would end at once. A timeout leaves "sending" in place, which the check for "done" below
        // reports as an error.
        wait_for([&s] { return transfer_state(s.transfer()) != "sending"; },
                 std::chrono::seconds(120));
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        report(state, wall, cpu_seconds() - cpu, kDownloadBytes);
        if (transfer_state(s.transfer()) != "done") state.SkipWithError("download failed");
        std::filesystem::remove(s.root() / "home" / "Downloads" / "big.bin");
    }
}
BENCHMARK(BM_DownloadThroughFakeAgent)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same bytes over a loopback TCP connection from a child process straight into a file, in
// 64 KiB reads: the floor a download cannot beat.
void BM_BareSocketToFile(benchmark::State& state) {
    Setting& s = setting();
    const std::string source = (s.root() / "offer" / "big.bin").string();
    for (auto _ : state) {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.77.0.2", &addr.sin_addr);
        ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // The port was left zero, so the kernel picked one at bind; getsockname writes it back
        // into addr, which the forked child inherits for its connect.
        socklen_t len = sizeof addr;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        ::listen(listener, 1);
        const pid_t child = ::fork();
        // The child leaves through _exit so that the shared setting's destructor does not run in
        // it, which would stop the agent and delete the files. Its exit also closes the socket,
        // and that ends the parent's read loop.
        if (child == 0) {
            const int out = ::socket(AF_INET, SOCK_STREAM, 0);
            ::connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            const int in = ::open(source.c_str(), O_RDONLY);
            static char buf[65536];
            ssize_t n;
            while ((n = ::read(in, buf, sizeof buf)) > 0) {
                // A write may take only part of the buffer: if 40000 of 65536 bytes go out, the
                // next one starts at 40000 with 25536 left.
                for (ssize_t at = 0; at < n;) at += ::write(out, buf + at, n - at);
            }
            ::_exit(0);
        }
        const int conn = ::accept(listener, nullptr, nullptr);
        // Starts after accept, leaving the fork and the connection set-up out of the figure.
        const auto start = std::chrono::steady_clock::now();
        const double cpu = cpu_seconds();
        const std::string target = (s.root() / "home" / "Downloads" / "bare.bin").string();
        const int file = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        static char buf[65536];
        ssize_t n;
        std::size_t total = 0;
        while ((n = ::read(conn, buf, sizeof buf)) > 0) {
            for (ssize_t at = 0; at < n;) at += ::write(file, buf + at, n - at);
            total += static_cast<std::size_t>(n);
        }
        ::close(file);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        report(state, wall, cpu_seconds() - cpu, total);
        ::close(conn);
        ::close(listener);
        ::waitpid(child, nullptr, 0);
        std::filesystem::remove(target);
    }
}
BENCHMARK(BM_BareSocketToFile)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Upload64MiBPace(benchmark::State& state) {
    Setting& s = setting();
    s.transfer().cancel();
    for (auto _ : state) {
        // An empty clipboard whose sequence number stays the same, so the dropped file is the only
        // thing offered for upload.
        class NoClipboard final : public pelsar::stream::LocalClipboard {
          public:
            std::uint32_t sequence() override { return 1; }
            std::optional<std::string> text() override { return std::nullopt; }
            tl::expected<void, std::string> set_text(const std::string&) override { return {}; }
        } clipboard;
        const std::string path = (s.root() / "upload.bin").string();
        std::vector<SDL_Event> events(2);
        events[0].type = SDL_DROPFILE;
        // Points into path, not into memory allocated by SDL, so path must outlive the call and
        // the receiver must not free it.
        events[0].drop.file = const_cast<char*>(path.c_str());
        events[1].type = SDL_DROPCOMPLETE;
        const auto start = std::chrono::steady_clock::now();
        const double cpu = cpu_seconds();
        s.transfer().accept_dropped_files(clipboard, events, false);
        wait_for([&s] { return transfer_state(s.transfer()) != "sending"; },
                 std::chrono::seconds(60));
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        report(state, wall, cpu_seconds() - cpu, kUploadBytes);
        // 1.0 means exactly on target: 64 MiB in 6.4 s. A larger value means the upload ran faster
        // than its pace.
        state.counters["pace_vs_10MiB_per_s"] =
            static_cast<double>(kUploadBytes) / wall / 10'485'760.0;
        if (transfer_state(s.transfer()) != "done") state.SkipWithError("upload failed");
    }
}
// A single iteration is fixed because one upload at the target pace already takes about 6.4 s.
BENCHMARK(BM_Upload64MiBPace)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
