/*
 * Drives a `TransferCore` without any connection and checks the progress record it gives out as
 * JSON. Offers passed to `handle_file_offer` change the offer figures, while the calls on
 * `progress` move state, counts, error and serial as a running transfer would. The tests make
 * these calls by hand and read the record back through `progress_json`. One test reads while a
 * second thread writes, and the last checks `percent_of` on its own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "transfer/transfer.h"
#include "transfer_internal.h"
#include "transfer_progress.h"

using namespace pelsar::stream;

// Each channel keeps its own record: what one is offered or refused leaves another untouched.
TEST(TransferProgress, InitialRecordAndOfferFigures) {
    TransferCore transfer;
    TransferCore other;
    // Compared as text, so the set of members and their order are fixed as well as the values.
    EXPECT_EQ(pelsar::json::dump_compact(transfer.progress_json()),
              R"({"state":"idle","files":0,"done":0,"percent":0,"folders":0,"error":null,)"
              R"("direction":"up","offered":0,"offer":0,"serial":0})");
    transfer.handle_file_offer(
        R"({"files":[{"id":1,"name":"a","size":1},{"id":2,"name":"b","size":2},)"
        R"({"id":3,"name":"c","size":3}]})");
    transfer.handle_file_offer(R"({"files":[]})");
    transfer.handle_file_offer("not json");
    // After a list of three, an empty list and text that is not JSON, nothing is on offer and the
    // offer counter has moved only once.
    auto p = transfer.progress_json();
    EXPECT_EQ(p["offered"], 0);
    EXPECT_EQ(p["offer"], 1);

    ASSERT_TRUE(transfer.progress.refuse("too_many"));
    transfer.set_clipboard_sharing(false);
    EXPECT_EQ(pelsar::json::dump_compact(other.progress_json()),
              R"({"state":"idle","files":0,"done":0,"percent":0,"folders":0,"error":null,)"
              R"("direction":"up","offered":0,"offer":0,"serial":0})");
    EXPECT_TRUE(other.clipboard_sharing());
}

// Offers of 1 to 5 files in turn while the page reads: every read pairs the offer counter with
// the list of that very offer, never a new count with the previous list.
TEST(TransferProgress, EveryReadPairsTheOfferCountWithItsList) {
    TransferCore transfer;
    auto offer_of = [](int files) {
        std::string list;
        for (int i = 1; i <= files; ++i) {
            if (i > 1) list += ",";
            list += R"({"id":)" + std::to_string(i) + R"(,"name":"f)" + std::to_string(i) +
                    R"(","size":1})";
        }
        return R"({"files":[)" + list + "]}";
    };
    const auto base = transfer.progress_json()["offer"].get<std::uint64_t>();
    // The writer's offer number k, counted from 0, has k % 5 + 1 files and moves the counter to
    // base + k + 1. With a base of 0, counter 7 is k = 6 and so has 2 files.
    const auto files_of = [base](std::uint64_t offer) { return (offer - base - 1) % 5 + 1; };
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int k = 0; k < 5000; ++k) transfer.handle_file_offer(offer_of(k % 5 + 1));
        writing = false;
    });
    int torn = 0, reads = 0;
    while (writing) {
        const auto p = transfer.progress_json();
        const auto offer = p["offer"].get<std::uint64_t>();
        // Before the first offer there is nothing to pair, and `files_of` would go below zero in
        // unsigned arithmetic.
        if (offer == base) continue;
        ++reads;
        // Mismatches are counted and checked once after the loop, which keeps the reads close
        // together.
        torn += p["offered"].get<std::uint64_t>() != files_of(offer);
    }
    writer.join();
    // Without a single read the check below would pass without having tested anything.
    EXPECT_GT(reads, 0);
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    transfer.clear_offer();
}

TEST(TransferProgress, TransitionsAndSerial) {
    TransferCore transfer;
    // Claims the record: until `finish`, both another `begin` and a `refuse` return false and
    // change nothing.
    ASSERT_TRUE(transfer.progress.begin("down", 2));
    EXPECT_FALSE(transfer.progress.begin("up", 5));  // one transfer at a time
    EXPECT_FALSE(transfer.progress.refuse("too_many"));
    transfer.progress.set_done(2);
    // Finishing without an error gives "done" and moves the serial to 1. The percentage stays 0,
    // since `set_done` counts files and no bytes were reported.
    transfer.progress.finish(std::nullopt);
    auto p = transfer.progress_json();
    EXPECT_EQ(pelsar::json::dump_compact(p),
              R"({"state":"done","files":2,"done":2,"percent":0,"folders":0,"error":null,)"
              R"("direction":"down","offered":0,"offer":0,"serial":1})");
    // A cancel with no download running changes nothing.
    transfer.cancel();
    EXPECT_EQ(transfer.progress_json(), p);

    // Two refusals in a row move the serial once.
    EXPECT_TRUE(transfer.progress.refuse("too_many"));
    // Returns true like the first, but the serial stays at 2 because the same refusal is already
    // on record.
    EXPECT_TRUE(transfer.progress.refuse("too_many"));
    p = transfer.progress_json();
    EXPECT_EQ(p["serial"], 2);
    // A refusal sets the direction to "up", although the last transfer went down.
    EXPECT_EQ(p["direction"], "up");
    EXPECT_EQ(p["error"], "too_many");

    ASSERT_TRUE(transfer.progress.begin("up", 3));
    EXPECT_EQ(transfer.progress_json()["error"], nullptr);
    // A new transfer clears the old error but leaves the serial alone: it moves with results, not
    // with starts.
    EXPECT_EQ(transfer.progress_json()["serial"], 2);
    // Replaces the count of 3 given to `begin` with 1 file and 2 folders.
    transfer.progress.set_sorted(1, 2);
    transfer.progress.finish("space");
    p = transfer.progress_json();
    EXPECT_EQ(p["state"], "failed");
    EXPECT_EQ(p["files"], 1);
    EXPECT_EQ(p["folders"], 2);
    EXPECT_EQ(p["serial"], 3);
}

// A total of zero counts as complete, fractions are rounded down (2 of 3 is 66) and anything past
// the total stays at 100. In the last row multiplying by 100 first would overflow 64 bits, and
// rounding up would show 100 with a byte still to go.
TEST(TransferProgress, PercentOf) {
    struct Case {
        std::uint64_t moved, total;
        int percent;
    } cases[] = {{0, 0, 100}, {5, 0, 100}, {0, 10, 0},  {1, 3, 33},
                 {2, 3, 66},  {3, 3, 100}, {4, 3, 100}, {UINT64_MAX - 1, UINT64_MAX, 99}};
    for (const auto& c : cases) EXPECT_EQ(percent_of(c.moved, c.total), c.percent) << c.moved;
}
