// Dropped files sent to the fake agent.
#include <fcntl.h>
#include <gmock/gmock.h>

#include "base/thread_names.h"
#include "transfer_drop.h"
#include "transfer_fixture.h"

using namespace pelsar;
using namespace pelsar::test;
using fake_agent::UploadAnswer;

namespace {

// Lists each received frame as its kind, a colon and its payload, so an empty payload shows as
// "4:". Kind 3 is listed without its payload, which keeps file contents out of the comparison.
std::vector<std::string> kinds(const fake_agent::FakeAgent& agent) {
    std::vector<std::string> out;
    for (const auto& f : agent.received_frames()) {
        out.push_back(std::to_string(f.kind) + (f.kind == 3 ? "" : ":" + f.payload));
    }
    return out;
}

}  // namespace

TEST_F(TransferTest, UploadsFiftyFilesAndRefusesFiftyOne) {
    // The folder is made before the agent starts, as the fixture only names it.
    std::filesystem::create_directories(inbox_dir());
    start_connected({.inbox_dir = inbox_dir()});
    std::vector<std::string> paths;
    for (int i = 0; i < 51; ++i) {
        const auto p = root_ / "drop" / ("dosya-" + std::to_string(i) + ".txt");
        write_bytes(p, "içerik " + std::to_string(i));
        paths.push_back(p.string());
    }
    std::vector<std::string> fifty(paths.begin(), paths.begin() + 50);
    drop(transfer_, fifty);
    ASSERT_TRUE(eventually([this] { return transfer_finished(transfer_); }));
    auto p = transfer_.progress_json();
    EXPECT_EQ(json::dump_compact(p),
              R"({"state":"done","files":50,"done":50,"percent":100,"folders":0,"error":null,)"
              R"("direction":"up","offered":0,"offer":0,"serial":1})");
    ASSERT_EQ(agent_->uploads().size(), 50u);
    // Reads the last file back from the agent's inbox, so its contents are checked and not just
    // the number of uploads.
    EXPECT_EQ(read_bytes(inbox_dir() / "dosya-49.txt"), "içerik 49");

    // 51 at once fail before anything is sent, and twice in a row move the serial once.
    drop(transfer_, paths);
    // Read without waiting: the refusal is on record when `drop` returns.
    EXPECT_EQ(transfer_error(transfer_), "too_many");
    drop(transfer_, paths);
    // The fifty files moved the serial to 1 and the first refusal to 2; the second leaves it
    // there.
    EXPECT_EQ(transfer_.progress_json()["serial"], 2);
    EXPECT_EQ(agent_->uploads().size(), 50u);
}

TEST_F(TransferTest, FoldersEmptyDropsAndEmptyFiles) {
    start_connected({});
    std::filesystem::create_directories(root_ / "klasör");
    drop(transfer_, {(root_ / "klasör").string()});
    ASSERT_TRUE(eventually([this] { return transfer_finished(transfer_); }));
    auto p = transfer_.progress_json();
    // A drop of folders alone fails with its own error, and the record still tells how many
    // folders there were.
    EXPECT_EQ(p["error"], "folders");
    EXPECT_EQ(p["files"], 0);
    EXPECT_EQ(p["folders"], 1);

    drop(transfer_, {});  // drop-complete without any file
    // The empty drop starts nothing, so the result of the folder drop is still on record.
    EXPECT_EQ(transfer_error(transfer_), "folders");

    // An empty file: its header, no data, its end.
    write_bytes(root_ / "boş", "");
    drop(transfer_, {(root_ / "boş").string()});
    // Waits for "done" and not for `transfer_finished`, which the failed folder drop already
    // satisfies.
    ASSERT_TRUE(eventually([&] { return transfer_state(transfer_) == "done"; }));
    EXPECT_THAT(kinds(*agent_),
                ::testing::ElementsAre(R"(2:{"id":1,"name":"boş","size":0})", "4:"));
}

TEST_F(TransferTest, SizeLimitIsFourGibibytes) {
    start_connected({});
    auto sparse = [&](const char* name, off_t size) {
        const auto path = root_ / name;
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        // Sets the length without writing data, so a file of over 4 GiB takes almost no disk
        // space.
        EXPECT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        return path.string();
    };
    // One byte over 2^32 is refused before a single frame goes out.
    drop(transfer_, {sparse("büyük", 4'294'967'297)});
    ASSERT_TRUE(eventually([this] { return transfer_finished(transfer_); }));
    EXPECT_EQ(transfer_error(transfer_), "size");
    EXPECT_TRUE(agent_->received_frames().empty());

    // Exactly 2^32 bytes is still allowed. The test waits only for the header and then cancels, so
    // the whole file need not be sent.
    drop(transfer_, {sparse("tam", 4'294'967'296)});
    ASSERT_TRUE(agent_->wait_until([](const auto& a) { return !a.received_frames().empty(); },
                                   std::chrono::seconds(2)));
    EXPECT_EQ(agent_->received_frames().front().payload,
              R"({"id":1,"name":"tam","size":4294967296})");
    transfer_.cancel();
    ASSERT_TRUE(eventually([this] { return transfer_finished(transfer_); }));
    EXPECT_EQ(transfer_error(transfer_), "cancelled");
    // The agent receives on its own side, so its last frame is polled for: kind 5, the cancel. The
    // list cannot be empty here, because the header has already arrived.
    EXPECT_TRUE(
        agent_->wait_until([](const auto& a) { return a.received_frames().back().kind == 5; },
                           std::chrono::seconds(2)));
}

// One row of the table: what the agent answers, and the error expected in the form
// `transfer_error` gives it, "null" for success.
struct AnswerCase {
    UploadAnswer answer;
    const char* error;
};

class TransferUploadAnswer : public TransferTest,
                             public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(TransferUploadAnswer, EndsWithTheAgentsResult) {
    start_connected({.answer = GetParam().answer});
    write_bytes(root_ / "a", std::string(150'000, 'a'));
    write_bytes(root_ / "b", "b");
    drop(transfer_, {(root_ / "a").string(), (root_ / "b").string()});
    ASSERT_TRUE(eventually([this] { return transfer_finished(transfer_); }));
    EXPECT_EQ(transfer_error(transfer_), GetParam().error);
    // A failed file ends the upload; the second is never sent.
    EXPECT_EQ(agent_->uploads().size(), std::string(GetParam().error) == "null" ? 2u : 1u);
}

// The answers Space, Name and Size each have an error of their own; `Other` ends up as "io".
INSTANTIATE_TEST_SUITE_P(Table, TransferUploadAnswer,
                         ::testing::Values(AnswerCase{UploadAnswer::Ok, "null"},
                                           AnswerCase{UploadAnswer::Space, "space"},
                                           AnswerCase{UploadAnswer::Name, "name"},
                                           AnswerCase{UploadAnswer::Size, "size"},
                                           AnswerCase{UploadAnswer::Other, "io"}));

TEST_F(TransferTest, NoResultTimesOutAndNoChannelIsUnavailable) {
    write_bytes(root_ / "a", "a");
    drop(transfer_, {(root_ / "a").string()});
    // Without a channel the drop fails at once, so there is nothing to wait for.
    EXPECT_EQ(transfer_error(transfer_), "unavailable");

    SteppedClock clock;
    // Set before the channel and upload threads start, so that their waits run on stepped time
    // from the beginning.
    transfer_.set_clock_for_testing(&clock);
    start_connected({.answer = UploadAnswer::None});
    drop(transfer_, {(root_ / "a").string()});
    // Checked without polling: the state has changed by the time `drop` returns.
    ASSERT_EQ(transfer_state(transfer_), "sending");
    // The 10 s are real time, a limit for the test only; the transfer's own time-out runs on the
    // stepped clock.
    EXPECT_TRUE(
        eventually([this] { return transfer_finished(transfer_); }, std::chrono::seconds(10)));
    EXPECT_EQ(transfer_error(transfer_), "timeout");
    stop_stream();  // the upload thread is joined before the clock goes
    // The core is a member of the fixture and outlives the local clock, so it must not keep the
    // pointer.
    transfer_.set_clock_for_testing(nullptr);
}

// The agent stays quiet past the 20 s receive time-out until its result: the session holds.
TEST_F(TransferTest, UploadOutlastsTheReceiveTimeOut) {
    // This test runs on the real clock: the result comes after 22 s, beyond the 20 s time-out, and
    // the wait of 28 s leaves 6 s to spare.
    start_connected(
        {.result_delay = std::chrono::seconds(22), .keep_alive = std::chrono::milliseconds(0)});
    write_bytes(root_ / "a", "a");
    drop(transfer_, {(root_ / "a").string()});
    EXPECT_EQ(pelsar::testing::threads_named("pelsar-upload"), 1);  // named as soon as it exists
    ASSERT_TRUE(
        eventually([this] { return transfer_finished(transfer_); }, std::chrono::seconds(28)));
    EXPECT_EQ(transfer_state(transfer_), "done");
    // A session that was dropped and set up again would count as a second connection, even though
    // the upload might still end well.
    EXPECT_EQ(agent_->connections(), 1);
    EXPECT_TRUE(transfer_.connected());
}
