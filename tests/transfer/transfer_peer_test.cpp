// The client against an independent agent written in Python, which checks every frame byte for
// byte: compact JSON in the fixed key order, the id prefix of data frames, the empty cancel.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "transfer_drop.h"
#include "transfer_fixture.h"

// POSIX leaves this declaration to the program. It is passed on so that the peer runs with the
// test's own environment.
extern char** environ;

using namespace pelsar;
using namespace pelsar::test;

TEST_F(TransferTest, FramesAreExactlyWhatAnIndependentPeerExpects) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The peer needs only the write end, now its standard output, so the read end is closed in it.
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script = std::string(PELSAR_SOURCE_DIR) + "/tests/transfer/transfer_peer.py";
    std::vector<std::string> args{"python3", script, address_};
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, which must stay unchanged until the spawn; the
    // list ends with a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end is closed by now, so a peer that dies early gives end of file here
    // instead of a wait without end.
    FILE* peer_out = ::fdopen(out[0], "r");
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, peer_out), nullptr);
    ASSERT_STREQ(line, "ready\n");

    start_stream();
    ASSERT_TRUE(eventually([&] { return transfer_.send_pending() == 1; }));
    transfer_.start_download();
    // The staging file shows that the download is really under way, so the cancel below meets a
    // running transfer.
    ASSERT_TRUE(eventually([this] {
        for (const auto& e : std::filesystem::directory_iterator(downloads_)) {
            if (e.path().filename() == "a.txt.pelsar-aktarim") return true;
        }
        return false;
    }));
    transfer_.cancel();
    EXPECT_EQ(transfer_error(transfer_), "cancelled");

    write_bytes(root_ / "b.txt", "hi");
    drop(transfer_, {(root_ / "b.txt").string()});
    ASSERT_TRUE(eventually([this] { return transfer_finished(transfer_); }));
    EXPECT_EQ(transfer_state(transfer_), "done");
    // The stream is stopped first because `waitpid` waits without a time-out.
    stop_stream();

    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit code is the peer's verdict on the frames; it is only valid after a normal exit,
    // hence the first test.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the peer refused a frame";
    std::fclose(peer_out);
}
