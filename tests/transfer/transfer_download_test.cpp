// Downloads from the fake agent into a private Downloads folder.
#include <gmock/gmock.h>

#include <cstdio>
#include <set>

#include "transfer_fixture.h"

using namespace pelsar;
using namespace pelsar::test;
using fake_agent::DownloadFault;
using ::testing::ElementsAre;

namespace {

// Builds test data whose bytes depend on their position, so lost, repeated or swapped blocks show
// up in a comparison. With i * 7 alone the sequence would repeat every 256 bytes; the i / 251 term
// shifts it. Byte 256 is seed + 1792 + 1, which narrows to seed + 1 instead of seed again.
// Different seeds keep the files of one test apart.
std::string pattern(std::size_t size, char seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 251);
    return s;
}

// Reads the origin attribute through the getfattr tool. The result is empty both when the file has
// no such attribute and when the tool can't run, since its error output is dropped. The path goes
// into the shell inside single quotes, so it must not contain one itself.
std::string origin_mark(const std::filesystem::path& file) {
    const std::string command =
        "getfattr --only-values -n user.xdg.origin.url '" + file.string() + "' 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// No staging file but the ones in `kept` (the user's own).
bool no_staging_file(const std::filesystem::path& dir, std::set<std::string> kept = {}) {
    // Goes by names alone and looks only at the top level of the folder, so a symbolic link with
    // the staging suffix counts too, even one whose target doesn't exist.
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.ends_with(".pelsar-aktarim") && !kept.contains(name)) return false;
    }
    return true;
}

}  // namespace

// Two of the four offered names are already taken in Downloads, one file is empty and one name
// starts with a tilde, so a single run covers renaming, zero length and an unusual name.
TEST_F(TransferTest, DownloadsTheOfferWithNumberedNamesAndTheMark) {
    const std::string a = pattern(200'000, 'a'), b = pattern(1, 'b'), c = pattern(70'000, 'c');
    write_bytes(offer_dir() / "archive.tar.gz", a);
    write_bytes(offer_dir() / "report.pdf", b);
    write_bytes(offer_dir() / "zero", "");
    write_bytes(offer_dir() / "~notes", c);
    write_bytes(downloads_ / "report.pdf", "already here");
    write_bytes(downloads_ / "archive.tar.gz", "already here");
    start_connected({.offer_dir = offer_dir()});
    // The offer arrives on the channel's own thread. Starting before all four files are pending
    // would download nothing or only what is known so far.
    ASSERT_TRUE(eventually([&] { return transfer_.send_pending() == 4; }));

    transfer_.start_download();
    ASSERT_TRUE(eventually([this] { return transfer_finished(transfer_); }))
        << transfer_state(transfer_);
    auto p = transfer_.progress_json();
    // Compared as text, so the order of the keys is checked along with their values. The empty
    // file counts as done like the others.
    EXPECT_EQ(json::dump_compact(p),
              R"({"state":"done","files":4,"done":4,"percent":100,"folders":0,"error":null,)"
              R"("direction":"down","offered":4,"offer":1,"serial":1})");
    // The number goes before the last extension only: archive.tar.gz becomes "archive.tar (2).gz".
    // Counting starts at 2, the file already there being the first.
    EXPECT_THAT(downloaded(), ElementsAre("archive.tar (2).gz", "archive.tar.gz", "report (2).pdf",
                                          "report.pdf", "zero", "~notes"));
    EXPECT_EQ(read_bytes(downloads_ / "archive.tar (2).gz"), a);
    EXPECT_EQ(read_bytes(downloads_ / "report (2).pdf"), b);
    EXPECT_EQ(read_bytes(downloads_ / "zero"), "");
    EXPECT_EQ(read_bytes(downloads_ / "~notes"), c);
    EXPECT_EQ(read_bytes(downloads_ / "report.pdf"), "already here");
    EXPECT_EQ(origin_mark(downloads_ / "~notes"), "pelsar-transfer://" + address_ + "/");

    // The requests went one by one, in the offer's order, as compact JSON.
    std::vector<std::string> requests;
    for (const auto& f : agent_->received_frames()) {
        // Kind 8 is the client's request for one file, named by its id in the offer.
        if (f.kind == 8) requests.push_back(f.payload);
    }
    EXPECT_THAT(requests, ElementsAre(R"({"id":1})", R"({"id":2})", R"({"id":3})", R"({"id":4})"));
}

struct FaultCase {
    DownloadFault fault;
    const char* error;  // "null" for a download that completes
};

// The enumerator's value is the index here, so this list must keep the order and length of
// DownloadFault. The test framework also needs each name to be unique and free of spaces and
// punctuation.
std::string fault_name(const ::testing::TestParamInfo<FaultCase>& param) {
    static const char* names[] = {"None",         "SizeOffByOne",     "ForeignId",    "ShortData",
                                  "ByteTooMany",  "EndWithoutHeader", "SecondHeader", "OkFalse",
                                  "CloseMidFile", "OversizedLength",  "Kind9",        "Silence"};
    return names[static_cast<int>(param.param.fault)];
}

class TransferDownloadFault : public TransferTest,
                              public ::testing::WithParamInterface<FaultCase> {};

// Runs one download of a single 300,000-byte file per fault. Either the file arrives byte for
// byte, or Downloads stays empty and the error has the expected kind.
TEST_P(TransferDownloadFault, LeavesNoStagingFileAndShowsItsKind) {
    stream::ChannelTimes times;
    times.pause_steps = 3;
    // Without the shorter read time-out the silent case would sit out the default one before it
    // could end as "unavailable".
    times.session_receive = std::chrono::milliseconds(1000);  // for the silent agent
    transfer_.set_channel_times_for_testing(times);
    const std::string bytes = pattern(300'000, 'f');
    write_bytes(offer_dir() / "veri.bin", bytes);
    start_connected({.offer_dir = offer_dir(), .fault = GetParam().fault});
    ASSERT_TRUE(eventually([&] { return transfer_.send_pending() == 1; }));
    transfer_.start_download();
    ASSERT_TRUE(eventually([this] { return transfer_finished(transfer_); }))
        << transfer_state(transfer_);
    EXPECT_EQ(transfer_error(transfer_), GetParam().error);
    EXPECT_TRUE(no_staging_file(downloads_));
    // The error is compared in its JSON form, so "null" stands for no error.
    if (std::string(GetParam().error) == "null") {
        EXPECT_EQ(read_bytes(downloads_ / "veri.bin"), bytes);
    } else {
        EXPECT_THAT(downloaded(), ::testing::IsEmpty());
        // The agent is told, unless the connection is what failed.
        if (std::string(GetParam().error) != "unavailable") {
            EXPECT_TRUE(agent_->wait_until(
                [](const auto& a) {
                    for (const auto& f : a.received_frames()) {
                        // An empty frame of kind 5 is how the client tells the agent that it gave
                        // up. It travels on its own connection thread, hence the wait.
                        if (f.kind == 5 && f.payload.empty()) return true;
                    }
                    return false;
                },
                std::chrono::seconds(2)));
        }
    }
}

// Not every deviation is fatal: ShortData and Kind9 must still yield the complete file. Surplus
// bytes have their own error, "size", while other breaches of the file sequence are "io". Faults
// that cost the session itself end as "unavailable", and for those no cancel frame is expected.
INSTANTIATE_TEST_SUITE_P(Table, TransferDownloadFault,
                         ::testing::Values(FaultCase{DownloadFault::None, "null"},
                                           FaultCase{DownloadFault::SizeOffByOne, "io"},
                                           FaultCase{DownloadFault::ForeignId, "io"},
                                           FaultCase{DownloadFault::ShortData, "null"},
                                           FaultCase{DownloadFault::ByteTooMany, "size"},
                                           FaultCase{DownloadFault::EndWithoutHeader, "io"},
                                           FaultCase{DownloadFault::SecondHeader, "io"},
                                           FaultCase{DownloadFault::OkFalse, "io"},
                                           FaultCase{DownloadFault::CloseMidFile, "unavailable"},
                                           FaultCase{DownloadFault::OversizedLength, "unavailable"},
                                           FaultCase{DownloadFault::Kind9, "null"},
                                           FaultCase{DownloadFault::Silence, "unavailable"}),
                         fault_name);

TEST_F(TransferTest, LinksAtTheStagingOrFinalNameAreNeverFollowed) {
    const auto outside = root_ / "outside";
    std::filesystem::create_directories(outside);
    write_bytes(outside / "kept", "do not touch");
    // Three traps: the staging name and the final name are links to an existing file, and the
    // first numbered name is a link to a file that doesn't exist. A check that follows links would
    // take that last name for free, and writing through it would create outside/made. All three
    // count as taken, so the download lands in "a (3).txt".
    std::filesystem::create_symlink(outside / "kept", downloads_ / "a.txt.pelsar-aktarim");
    std::filesystem::create_symlink(outside / "kept", downloads_ / "a.txt");
    std::filesystem::create_symlink(outside / "made", downloads_ / "a (2).txt");
    write_bytes(offer_dir() / "a.txt", "yeni");
    start_connected({.offer_dir = offer_dir()});
    ASSERT_TRUE(eventually([&] { return transfer_.send_pending() == 1; }));
    transfer_.start_download();
    ASSERT_TRUE(eventually([this] { return transfer_finished(transfer_); }));
    EXPECT_EQ(transfer_state(transfer_), "done");
    EXPECT_EQ(read_bytes(outside / "kept"), "do not touch");
    EXPECT_FALSE(std::filesystem::exists(outside / "made"));
    EXPECT_TRUE(std::filesystem::is_symlink(downloads_ / "a.txt"));
    EXPECT_EQ(read_bytes(downloads_ / "a (3).txt"), "yeni");
    EXPECT_TRUE(std::filesystem::is_symlink(downloads_ / "a.txt.pelsar-aktarim"));
    EXPECT_TRUE(no_staging_file(downloads_, {"a.txt.pelsar-aktarim"}));
}

// Staging names are numbered as well, with the number placed before the staging suffix. Both names
// the user holds here are skipped, and the final name is unaffected by that.
TEST_F(TransferTest, AUsersFilesUnderStagingNamesAreKept) {
    write_bytes(downloads_ / "notlar.txt.pelsar-aktarim", "kullanıcının");
    write_bytes(downloads_ / "notlar.txt (2).pelsar-aktarim", "bu da");
    const std::set<std::string> users{"notlar.txt.pelsar-aktarim", "notlar.txt (2).pelsar-aktarim"};
    write_bytes(offer_dir() / "notlar.txt", "makineden");
    start_connected({.offer_dir = offer_dir()});
    ASSERT_TRUE(eventually([&] { return transfer_.send_pending() == 1; }));
    transfer_.start_download();
    ASSERT_TRUE(eventually([this] { return transfer_finished(transfer_); }));
    EXPECT_EQ(transfer_state(transfer_), "done");
    EXPECT_EQ(read_bytes(downloads_ / "notlar.txt"), "makineden");
    EXPECT_EQ(read_bytes(downloads_ / "notlar.txt.pelsar-aktarim"), "kullanıcının");
    EXPECT_EQ(read_bytes(downloads_ / "notlar.txt (2).pelsar-aktarim"), "bu da");
    EXPECT_TRUE(no_staging_file(downloads_, users));

    // A download that ends half-way removes its own staging file and nothing else.
    stop_stream();
    // The fake agent is replaced after the stream has stopped, so the next session gets a fresh
    // offer with the larger file and the new fault.
    agent_.reset();
    write_bytes(offer_dir() / "notlar.txt", pattern(300'000, 'n'));
    start_connected({.offer_dir = offer_dir(), .fault = DownloadFault::Silence});
    ASSERT_TRUE(eventually([&] { return transfer_.send_pending() == 1; }));
    transfer_.start_download();
    // Silence holds the download open, so the staging file can be seen. Its name shows that the
    // search passed over both of the user's files and stopped at 3.
    ASSERT_TRUE(eventually(
        [this] { return std::filesystem::exists(downloads_ / "notlar.txt (3).pelsar-aktarim"); }));
    // Stopping joins the channel thread, so the checks below need no waiting.
    stop_stream();
    EXPECT_EQ(transfer_error(transfer_), "unavailable");
    EXPECT_EQ(read_bytes(downloads_ / "notlar.txt.pelsar-aktarim"), "kullanıcının");
    EXPECT_EQ(read_bytes(downloads_ / "notlar.txt (2).pelsar-aktarim"), "bu da");
    EXPECT_TRUE(no_staging_file(downloads_, users));
}

// Eight threads race to start the same offer. The silent agent keeps the winner's download
// running, so a late starter can't slip in after it has finished.
TEST_F(TransferTest, ConcurrentStartsStartOneDownload) {
    write_bytes(offer_dir() / "one", pattern(500'000, 'o'));
    start_connected({.offer_dir = offer_dir(), .fault = DownloadFault::Silence});
    ASSERT_TRUE(eventually([&] { return transfer_.send_pending() == 1; }));
    std::vector<std::thread> starters;
    for (int i = 0; i < 8; ++i) starters.emplace_back([this] { transfer_.start_download(); });
    for (auto& t : starters) t.join();
    ASSERT_TRUE(agent_->wait_until([](const auto& a) { return !a.received_frames().empty(); },
                                   std::chrono::seconds(2)));
    // Gives a second request time to arrive; counting right after the first frame could miss it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int requests = 0;
    for (const auto& f : agent_->received_frames()) requests += f.kind == 8;
    EXPECT_EQ(requests, 1);
    EXPECT_TRUE(transfer_.is_sending());

    // A stop mid-download reports "unavailable" and leaves no staging file.
    stop_stream();
    EXPECT_EQ(transfer_state(transfer_), "failed");
    EXPECT_EQ(transfer_error(transfer_), "unavailable");
    // The offer goes with its session, so nothing is left pending.
    EXPECT_EQ(transfer_.send_pending(), 0u);
    EXPECT_TRUE(no_staging_file(downloads_));
}

TEST_F(TransferTest, UserCancelAndADownloadsFolderThatIsHome) {
    write_bytes(offer_dir() / "one", pattern(500'000, 'o'));
    start_connected({.offer_dir = offer_dir(), .fault = DownloadFault::Silence});
    ASSERT_TRUE(eventually([&] { return transfer_.send_pending() == 1; }));
    transfer_.start_download();
    // Waits until a staging file exists, so the cancel hits a download that has something to clean
    // up.
    ASSERT_TRUE(eventually([this] { return !no_staging_file(downloads_); }));
    transfer_.cancel();
    // Checked without waiting: the state and the clean-up must be complete when cancel returns.
    EXPECT_EQ(transfer_error(transfer_), "cancelled");
    EXPECT_TRUE(no_staging_file(downloads_));

    // Downloads resolving to the home folder itself is refused.
    std::ofstream(root_ / "config" / "user-dirs.dirs", std::ios::trunc)
        << "XDG_DOWNLOAD_DIR=\"$HOME/link-to-home\"\n";
    // The configured path differs from the home path as text and only leads there through the
    // link, so comparing the names alone would not catch it.
    std::filesystem::create_directory_symlink(root_ / "home", root_ / "home" / "link-to-home");
    // GLib caches the special folders; without the reload the download would still go to the old
    // one.
    g_reload_user_special_dirs_cache();
    transfer_.start_download();
    ASSERT_TRUE(eventually([this] { return transfer_finished(transfer_); }));
    EXPECT_EQ(transfer_error(transfer_), "io");
}

// With zero bytes in total there is nothing to take a percentage of, so it stays 0 even at the
// end. Completion has to be read from the state and the file count.
TEST_F(TransferTest, TwoEmptyFilesEndDoneWithoutPercent) {
    write_bytes(offer_dir() / "bir", "");
    write_bytes(offer_dir() / "iki", "");
    start_connected({.offer_dir = offer_dir()});
    ASSERT_TRUE(eventually([&] { return transfer_.send_pending() == 2; }));
    transfer_.start_download();
    ASSERT_TRUE(eventually([this] { return transfer_finished(transfer_); }));
    auto p = transfer_.progress_json();
    EXPECT_EQ(p["state"], "done");
    EXPECT_EQ(p["done"], 2);
    EXPECT_EQ(p["percent"], 0);
    EXPECT_THAT(downloaded(), ElementsAre("bir", "iki"));
    // Cancelling a finished download changes nothing.
    transfer_.cancel();
    // The whole JSON is compared, so a late cancel may not touch the state, the error or any
    // counter.
    EXPECT_EQ(transfer_.progress_json(), p);
}
