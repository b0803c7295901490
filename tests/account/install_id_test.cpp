/*
 * Checks that an installation gets one lasting id, stored as plain text in the data folder. The
 * tests call load_install_id() and compare its result with the bytes of the file, first on an
 * empty folder and then on prepared contents. The last two let many callers race for the first
 * creation, once with threads and once with forked processes, and expect a single winner whose id
 * is also the stored one.
 */
#include "account/install_id.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <regex>
#include <set>
#include <thread>

#include "data_dir_fixture.h"

namespace pelsar::account {
namespace {

class InstallIdTest : public testing::DataDirTest {
  protected:
    std::filesystem::path id_file() const { return dir_ / "install-id"; }
};

// Used with regex_match, which must cover the whole text, so a longer id or a trailing line break
// fails.
const std::regex kHexId("[0-9a-f]{32}");

TEST_F(InstallIdTest, CreatedOnceThenStable) {
    const std::string id = load_install_id();
    EXPECT_TRUE(std::regex_match(id, kHexId)) << id;
    EXPECT_EQ(read(id_file()), id);  // alone, without a line break
    EXPECT_EQ(load_install_id(), id);
    struct stat st {};
    ASSERT_EQ(::stat(id_file().c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
    // the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Stored text is judged after trimming: eight letters between blanks are kept, seven are replaced.
// A byte that is not UTF-8 rejects the whole text, even after eight good letters.
TEST_F(InstallIdTest, StoredTextTable) {
    const struct {
        const char* stored;
        const char* kept;  // null: replaced by a new random id
    } cases[] = {
        {"  abcdefgh \n", "abcdefgh"}, {"ıiıiı", "ıiıiı"},  // 10 bytes
        {"abcdefg", nullptr},          {"\n\n", nullptr},  {"abcdefgh\xFF", nullptr},
    };
    for (const auto& c : cases) {
        write(id_file(), c.stored);
        const std::string id = load_install_id();
        if (c.kept != nullptr) {
            EXPECT_EQ(id, c.kept) << c.stored;
            EXPECT_EQ(read(id_file()), c.stored);  // a usable file is left alone
        } else {
            EXPECT_TRUE(std::regex_match(id, kHexId)) << c.stored;
            EXPECT_EQ(read(id_file()), id) << c.stored;
        }
    }
}

TEST_F(InstallIdTest, ConcurrentFirstCallsInOneProcessAgree) {
    std::vector<std::string> ids(16);
    std::vector<std::thread> threads;
    // The vector already has its 16 elements, so the captured references stay valid, and no two
    // threads write the same slot.
    for (auto& slot : ids) threads.emplace_back([&slot] { slot = load_install_id(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
    EXPECT_EQ(read(id_file()), ids[0]);
}

// The pipe "go" works as a starting gate and "out" collects the ids. Separate processes share no
// mutex in memory, so agreement here has to come through the file system.
TEST_F(InstallIdTest, ConcurrentFirstCallsInSeveralProcessesAgree) {
    int go[2], out[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(out), 0);
    constexpr int kChildren = 8;
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            char start;
            ::close(go[1]);
            // Read returns 0 only once every write end is closed. The child therefore closes its
            // inherited copy first; otherwise it would wait for itself forever.
            if (::read(go[0], &start, 1) != 0) ::_exit(2);  // released together when it closes
            // A new id and its line break make 33 bytes, far below PIPE_BUF, so the writes of
            // several children cannot mix within a line.
            const std::string id = load_install_id() + "\n";
            ::_exit(::write(out[1], id.data(), id.size()) == static_cast<ssize_t>(id.size()) ? 0
                                                                                             : 1);
        }
        children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    ::close(out[1]);
    std::string all;
    char buf[512];
    // The loop ends when the last child has exited, which works because the parent closed its own
    // write end above.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        all.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> ids;
    std::istringstream lines(all);
    for (std::string line; std::getline(lines, line);) ids.insert(line);
    ASSERT_EQ(ids.size(), 1u) << all;
    EXPECT_EQ(read(id_file()), *ids.begin());
}

}  // namespace
}  // namespace pelsar::account
