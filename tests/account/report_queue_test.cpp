/*
 * Covers the file that holds reports until they are delivered: how entries are made, cleaned,
 * capped, stored, read back and acknowledged. The tests use the public calls and then read the
 * file again with queue(), which takes no part in the locking. Prepared queues are put in place
 * with seed() or write(), past the cleaning and the cap. The last fixture tests deal with the lock
 * that guards each change: several threads, a holder on the same thread, and a holder that fails.
 * The plain tests at the end check the text and JSON helpers.
 */
#include "account/report_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <regex>
#include <set>
#include <thread>

#include "data_dir_fixture.h"

namespace pelsar::account {
namespace {

using testing::DataDirTest;

const std::regex kReportId("[0-9a-f]{32}-[0-9]+");
const std::regex kTimestamp("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z");

class ReportQueueTest : public DataDirTest {
  protected:
    // Stores the entries as given, so a test controls ids, times and order, none of which
    // queue_client_report() takes as an argument.
    void seed(const std::vector<QueuedReport>& reports) {
        write_report_queue(queue_file(), reports);
    }
    bool queue_error(std::string_view message, std::optional<std::string_view> code = "c") {
        return queue_client_report("error", code, message, std::nullopt, std::nullopt);
    }
};

// Pins the stored form byte for byte: key order, null for absent values, and no context key at all
// when there is no context.
TEST_F(ReportQueueTest, InstallReportFileMatchesGoldenBytes) {
    EXPECT_TRUE(queue_install_report("x y"));
    const auto bytes = read(queue_file());
    ASSERT_TRUE(bytes);
    // The id and the time are the only parts that vary; check their form, then the bytes.
    const std::regex file(R"re(\[\{"id":"([0-9a-f]{32}-[0-9]+)","kind":"error","code":"install",)re"
                          R"re("message":"x y","detail":null,"at":"([^"]*)","appVersion":null,)re"
                          R"re("attachLog":false\}\])re");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*bytes, m, file)) << *bytes;
    EXPECT_TRUE(std::regex_match(m[2].str(), kTimestamp)) << m[2];
    // Built from the captured id and time, so the remaining bytes are compared literally and
    // without regex escapes.
    const std::string expected = "[{\"id\":\"" + m[1].str() +
                                 "\",\"kind\":\"error\",\"code\":\"install\",\"message\":\"x y\","
                                 "\"detail\":null,\"at\":\"" +
                                 m[2].str() + "\",\"appVersion\":null,\"attachLog\":false}]";
    EXPECT_EQ(*bytes, expected);
}

// Reports may hold private text, so both the file and the folder created for it must be closed to
// other users.
TEST_F(ReportQueueTest, PrivateFileInPrivateFolder) {
    ASSERT_TRUE(queue_install_report("kurulum adımı başarısız"));
    struct stat st {};
    ASSERT_EQ(::stat(queue_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
    EXPECT_EQ(queue().at(0).message, "kurulum adımı başarısız");
}

// Only a value that is exactly "0" after trimming turns reporting off. An empty value, "00" or
// "false" leaves it on.
TEST_F(ReportQueueTest, ReportingSwitch) {
    const struct {
        const char* value;
        bool on;
    } cases[] = {{" 0 ", false},  {"0", false}, {"\t0\n", false}, {"00", true},
                 {"false", true}, {"", true},   {"0\xFF", true}};
    for (const auto& c : cases) {
        // Each case starts without a file, so its presence afterwards depends on this case alone.
        std::filesystem::remove(queue_file());
        ::setenv("PELSAR_REPORTS", c.value, 1);
        EXPECT_EQ(queue_error("e"), c.on) << c.value;
        EXPECT_EQ(std::filesystem::exists(queue_file()), c.on) << c.value;
        EXPECT_EQ(pending_client_reports().reports.size(), c.on ? 1u : 0u) << c.value;
    }
}

// One unclean exit and the errors e0 to e18 fill all 20 places. The panic makes 21, and e0 goes as
// the oldest error, although "u" has been there longer.
TEST_F(ReportQueueTest, CapEvictsOldestErrorFirst) {
    std::vector<QueuedReport> seeded{report("unclean_exit", "u")};
    for (int i = 0; i < 19; ++i)
        seeded.push_back(report("error", "e" + std::to_string(i), "m" + std::string(i + 1, 'x')));
    seed(seeded);
    ASSERT_TRUE(queue_client_report("panic", "p", "PANİK", "PANİK\nbt", std::nullopt));
    const auto q = queue();
    ASSERT_EQ(q.size(), 20u);
    EXPECT_EQ(q.front().id, "u");
    EXPECT_EQ(q[1].id, "e1");
    EXPECT_EQ(q.back().kind, "panic");
}

// Errors give way first, even the one just added: the call returns true, yet the queue is
// unchanged. A new panic finds no error to push out, so the oldest entry "0" goes.
TEST_F(ReportQueueTest, FullQueueWithoutErrorsDropsNewErrorOrOldestEntry) {
    std::vector<QueuedReport> seeded;
    for (int i = 0; i < 20; ++i)
        seeded.push_back(report(i % 2 ? "panic" : "unclean_exit", std::to_string(i)));
    seed(seeded);
    EXPECT_TRUE(queue_error("yeni"));  // the new error is the only one: it goes itself
    EXPECT_EQ(queue(), seeded);

    ASSERT_TRUE(queue_client_report("panic", std::nullopt, "p", std::nullopt, std::nullopt));
    const auto q = queue();
    ASSERT_EQ(q.size(), 20u);
    EXPECT_EQ(q.front().id, "1");
    EXPECT_EQ(q.back().message, "p");
}

// Limits count characters, not bytes: 2500 two-byte letters are cut to 2000, which is 4000 bytes.
// Codes are cut at 80.
TEST_F(ReportQueueTest, FieldsAreTrimmedCutAndScrubbed) {
    std::string long_message;
    for (int i = 0; i < 2500; ++i) long_message += "é";
    const std::string code81(81, 'k');
    ASSERT_TRUE(queue_error(long_message, code81));
    // Outer white space goes, and the address, the IP and the user name in the path are replaced.
    // The context is given as b, a and must be stored as a, b, so equal contexts give equal bytes.
    ASSERT_TRUE(queue_client_report("error", "https://kod.example/a",
                                    "  \r\n ağ https://x.y/z 10.1.2.3 \n", "\t/home/ayse/x\n",
                                    ReportContext{{"b", "2"}, {"a", "1"}}));
    const auto q = queue();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].message, long_message.substr(0, 4000));  // 2000 two-byte characters
    EXPECT_EQ(q[0].code, std::string(80, 'k'));
    EXPECT_EQ(q[1].code, "https://kod.example/a");  // codes are not scrubbed
    EXPECT_EQ(q[1].message, "ağ <url> <ip>");
    EXPECT_EQ(q[1].detail, "/home/…/x");
    EXPECT_THAT(*read(queue_file()), ::testing::HasSubstr(R"("context":{"a":"1","b":"2"})"));
}

// One bad entry makes the whole file invalid; the good ones beside it are not rescued. "[]" is a
// valid empty queue, while an empty text is no queue at all. Unknown keys are skipped, and null in
// an optional field means absent.
TEST_F(ReportQueueTest, ReaderTable) {
    const std::string ok = R"({"kind":"error","message":"m","at":"t"})";
    const struct {
        std::string text;
        std::optional<std::size_t> entries;  // none: invalid
    } cases[] = {
        {"[]", 0},
        {" [ ] \n\t", 0},
        {"", std::nullopt},
        {" \n", std::nullopt},
        {"[" + ok + "," + ok + "]", 2},
        {R"([{"kind":"error","at":"t"}])", std::nullopt},
        {R"([{"kind":"error","message":"m","at":"t","message":"n"}])", std::nullopt},
        {R"([{"kind":"error","message":"m","at":"t","context":{"a":"1","a":"2"}}])", std::nullopt},
        {"[" + ok + "] x", std::nullopt},
        {"[" + ok + "][]", std::nullopt},
        {"{}", std::nullopt},
        {"[1]", std::nullopt},
        {R"([{"kind":"error","message":"\xFF","at":"t"}])", std::nullopt},
        {R"([{"kind":1,"message":"m","at":"t"}])", std::nullopt},
        {R"([{"kind":"error","message":"m","at":"t","attachLog":"yes"}])", std::nullopt},
        {R"([{"kind":"error","message":"m","at":"t","context":{"a":1}}])", std::nullopt},
        {R"([{"kind":"error","message":"m","at":"t","extra":[1,{}],"code":null,"context":null}])",
         1},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_report_queue(c.text);
        EXPECT_EQ(parsed.has_value(), c.entries.has_value()) << c.text;
        if (parsed && c.entries) {
            EXPECT_EQ(parsed->size(), *c.entries) << c.text;
        }
    }
    // Only kind, message and at are required. A missing id is read as an empty string, and
    // attachLog defaults to false.
    const auto lenient =
        parse_report_queue(R"([{"kind":"panic","message":"m","at":"t","code":null}])");
    ASSERT_TRUE(lenient);
    const QueuedReport& r = lenient->at(0);
    EXPECT_EQ(r.id, "");
    EXPECT_FALSE(r.attach_log);
    EXPECT_FALSE(r.code || r.detail || r.app_version || r.context);
}

// An invalid file reads as an empty queue, and the next report overwrites it, so broken content
// cannot block reporting for good.
TEST_F(ReportQueueTest, InvalidFileIsReplacedByTheNextReport) {
    write(queue_file(), R"([{"kind":"error","at":"t"}])");
    EXPECT_TRUE(pending_client_reports().reports.empty());
    ASSERT_TRUE(queue_error("yeni"));
    const auto q = queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].message, "yeni");
}

// Acknowledgements go by id, so an entry without one could not be removed by name. Loading gives
// it an id and stores that at once; a second load must return the same id and not make another.
TEST_F(ReportQueueTest, MissingIdIsGivenOnceAndWrittenBack) {
    write(queue_file(), R"([{"kind":"error","message":"m","at":"t"}])");
    const auto first = load_pending_reports();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(std::regex_match(first[0].id, kReportId)) << first[0].id;
    EXPECT_EQ(queue().at(0).id, first[0].id);
    EXPECT_EQ(load_pending_reports().at(0).id, first[0].id);
}

TEST_F(ReportQueueTest, Acknowledgements) {
    seed({report("error", "a"), report("panic", "b")});
    const std::string before = *read(queue_file());
    // Ids are compared whole, so "a-" does not remove "a". When nothing matches, the file keeps
    // its exact bytes.
    acknowledge_reports({"zz", "a-"});
    acknowledge_reports({});
    EXPECT_EQ(read(queue_file()), before);

    ::setenv("PELSAR_REPORTS", "0", 1);  // acknowledgements still count with reporting off
    acknowledge_reports({"a"});
    ASSERT_EQ(queue().size(), 1u);
    EXPECT_EQ(queue()[0].id, "b");
    acknowledge_reports({"b"});
    // Removing the last entry deletes the file instead of leaving an empty list behind.
    EXPECT_FALSE(std::filesystem::exists(queue_file()));

    write(queue_file(), "kırık");  // an unreadable queue is deleted by any acknowledgement
    acknowledge_reports({});
    EXPECT_FALSE(std::filesystem::exists(queue_file()));
}

// The counter is shared within the process, so two reports in a row differ by one, while the
// random part is drawn anew for each id.
TEST_F(ReportQueueTest, IdsCarryRandomPartAndCounter) {
    ASSERT_TRUE(queue_error("bir"));
    ASSERT_TRUE(queue_error("iki"));
    const auto q = queue();
    ASSERT_EQ(q.size(), 2u);
    for (const auto& r : q) EXPECT_TRUE(std::regex_match(r.id, kReportId)) << r.id;
    // The 32 hex digits and the dash take up positions 0 to 32, so the number starts at 33.
    const auto counter = [](const std::string& id) { return std::stoull(id.substr(33)); };
    EXPECT_EQ(counter(q[1].id), counter(q[0].id) + 1);
    EXPECT_NE(q[0].id.substr(0, 32), q[1].id.substr(0, 32));
}

// Every report reads the file, adds an entry and writes it back; without the lock, two threads
// could overwrite each other's entry. Eight threads with two reports each make 16, below the cap
// of 20, so a missing message cannot be an eviction.
TEST_F(ReportQueueTest, ConcurrentProducersLoseNothing) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t] {
            for (char k : {'a', 'b'}) queue_error(std::string("iş ") + char('a' + t) + k);
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> messages, ids;
    for (const auto& r : queue()) messages.insert(r.message), ids.insert(r.id);
    EXPECT_EQ(messages.size(), 16u);
    EXPECT_EQ(ids.size(), 16u);
}

// Waiting for a lock that this very thread holds would never end. A second acquire fails at once
// instead, and the calls that need the lock do nothing: the report is dropped with false and
// loading returns an empty list.
TEST_F(ReportQueueTest, HolderOnTheSameThreadSkipsInsteadOfWaiting) {
    auto lock = ReportQueueLock::acquire();
    ASSERT_TRUE(lock);
    EXPECT_TRUE(report_lock_held());
    EXPECT_FALSE(ReportQueueLock::acquire());
    EXPECT_FALSE(queue_error("kilit altında"));
    EXPECT_TRUE(load_pending_reports().empty());
    EXPECT_FALSE(std::filesystem::exists(queue_file()));
}

// A lock released by an exception may leave work half done, so from then on the process no longer
// uses the queue. That cannot be undone, so it runs in the child process of EXPECT_EXIT and does
// not spread to other tests.
TEST_F(ReportQueueTest, HolderThatFailsPoisonsTheQueueForGood) {
    seed({report("error", "a")});
    // The exit code carries the result: 0 needs the skipped calls and also the seeded entry still
    // in the file after remove_acked_reports(). queue() can see that entry because it reads the
    // file directly.
    EXPECT_EXIT(
        {
            try {
                auto lock = ReportQueueLock::acquire();
                // Thrown while lock is alive, so its destructor runs during unwinding; that is
                // what poisons the queue.
                throw std::runtime_error("yarıda kaldı");
            } catch (const std::exception&) {
            }
            const bool skipped =
                report_queue_poisoned() && !queue_error("sonra") && load_pending_reports().empty();
            remove_acked_reports({"a"});
            std::exit(skipped && queue().size() == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The dates test the leap year rules: 2000 has a 29 February because 400 divides it, 2100 has
// none. The last stamp is the largest with a four-digit year.
TEST(ReportText, TimestampsAndTruncation) {
    const struct {
        std::uint64_t seconds;
        const char* text;
    } stamps[] = {{0, "1970-01-01T00:00:00Z"},
                  {951'782'400, "2000-02-29T00:00:00Z"},
                  {1'709'251'199, "2024-02-29T23:59:59Z"},
                  {4'107'542'400, "2100-03-01T00:00:00Z"},
                  {253'402'300'799, "9999-12-31T23:59:59Z"}};
    for (const auto& s : stamps) EXPECT_EQ(format_utc_timestamp(s.seconds), s.text);

    // The ideographic space and the next-line character count as white space too. Trimming comes
    // before the cut, so the three characters are "çok" and not two blanks and a letter.
    EXPECT_EQ(truncate_chars("\xE3\x80\x80 çok uzun \xC2\x85", 3), "çok");
    EXPECT_EQ(truncate_chars("  ab  ", 10), "ab");
    // An invalid byte is replaced by U+FFFD, so the result is valid UTF-8.
    EXPECT_EQ(truncate_chars("a\xFF", 5), "a\xEF\xBF\xBD");
    EXPECT_TRUE(std::regex_match(new_random_id(), std::regex("[0-9a-f]{32}")));
}

// Pins the order of the keys in what is handed to the user interface. Absent code and detail are
// written as null, and context, present here, comes last.
TEST(ReportJson, PendingReportsKeyOrder) {
    PendingReports p;
    p.install_id = "kimlik12";
    QueuedReport r;
    r.id = "i";
    r.kind = "panic";
    r.message = "m";
    r.at = "t";
    r.app_version = "0.1.69";
    r.attach_log = true;
    r.context = ReportContext{{"crashed", "1"}};
    p.reports.push_back(r);
    EXPECT_EQ(json::dump_compact(to_json(p)),
              R"({"installId":"kimlik12","platform":"linux","reports":[{"id":"i","kind":"panic",)"
              R"("code":null,"message":"m","detail":null,"at":"t","appVersion":"0.1.69",)"
              R"("attachLog":true,"context":{"crashed":"1"}}]})");
}

}  // namespace
}  // namespace pelsar::account
