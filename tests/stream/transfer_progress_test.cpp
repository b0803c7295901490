/*
 * Drives the transfer progress record through its free functions and compares the JSON it reports.
 * A transfer begins, is counted, then finishes or is refused, and the serial moves with each new
 * outcome rather than with each call. The functions share one record, and each test expects it
 * fresh: the transitions test wants offer 0 although the first test leaves it at 1, so the two
 * cannot share a process without a reset between them.
 */
#include <gtest/gtest.h>

#include "transfer/transfer.h"
#include "transfer_internal.h"
#include "transfer_progress.h"

using namespace pelsar::stream;

TEST(TransferProgress, InitialRecordAndOfferFigures) {
    EXPECT_EQ(pelsar::json::dump_compact(transfer_progress_json()),
              R"({"state":"idle","files":0,"done":0,"percent":0,"folders":0,"error":null,)"
              R"("direction":"up","offered":0,"offer":0,"serial":0})");
    handle_file_offer(R"({"files":[{"id":1,"name":"a","size":1},{"id":2,"name":"b","size":2},)"
                      R"({"id":3,"name":"c","size":3}]})");
    handle_file_offer(R"({"files":[]})");
    handle_file_offer("not json");
    auto p = transfer_progress_json();
    // After the three-file offer, the empty one and the malformed one, nothing is on offer and the
    // offer number has moved once.
    EXPECT_EQ(p["offered"], 0);
    EXPECT_EQ(p["offer"], 1);
}

TEST(TransferProgress, TransitionsAndSerial) {
    ASSERT_TRUE(progress_begin("down", 2));
    EXPECT_FALSE(progress_begin("up", 5));  // one transfer at a time
    EXPECT_FALSE(progress_refuse("too_many"));
    // Both files are done, yet the dump below still has percent 0, so percent is not derived from
    // the done count.
    progress_set_done(2);
    progress_finish(std::nullopt);
    auto p = transfer_progress_json();
    EXPECT_EQ(pelsar::json::dump_compact(p),
              R"({"state":"done","files":2,"done":2,"percent":0,"folders":0,"error":null,)"
              R"("direction":"down","offered":0,"offer":0,"serial":1})");
    // A cancel with no download running changes nothing.
    user_cancel_transfer();
    EXPECT_EQ(transfer_progress_json(), p);

    // Two refusals in a row move the serial once.
    EXPECT_TRUE(progress_refuse("too_many"));
    // The repeat still returns true, so the return value does not tell whether the serial moved.
    EXPECT_TRUE(progress_refuse("too_many"));
    p = transfer_progress_json();
    EXPECT_EQ(p["serial"], 2);
    EXPECT_EQ(p["direction"], "up");
    EXPECT_EQ(p["error"], "too_many");

    ASSERT_TRUE(progress_begin("up", 3));
    EXPECT_EQ(transfer_progress_json()["error"], nullptr);
    // Beginning clears the old error but leaves the serial alone; it moves to 3 when this transfer
    // finishes.
    EXPECT_EQ(transfer_progress_json()["serial"], 2);
    // Replaces the figure given at the start: 3 entries were announced, and the record ends with 1
    // file and 2 folders.
    progress_set_sorted(1, 2);
    progress_finish("space");
    p = transfer_progress_json();
    EXPECT_EQ(p["state"], "failed");
    EXPECT_EQ(p["files"], 1);
    EXPECT_EQ(p["folders"], 2);
    EXPECT_EQ(p["serial"], 3);
}

TEST(TransferProgress, PercentOf) {
    struct Case {
        std::uint64_t moved, total;
        int percent;
    } cases[] = {{0, 0, 100}, {5, 0, 100}, {0, 10, 0},  {1, 3, 33},
                 {2, 3, 66},  {3, 3, 100}, {4, 3, 100}, {UINT64_MAX - 1, UINT64_MAX, 99}};
    for (const auto& c : cases) EXPECT_EQ(percent_of(c.moved, c.total), c.percent) << c.moved;
}
