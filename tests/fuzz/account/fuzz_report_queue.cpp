// The report queue file on arbitrary bytes: never crash, and whatever is accepted must survive
// a write and a second read unchanged, also after the cap and the repeat merge touched it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "account/report_queue.h"
#include "account/report_rules.h"
#include "base/utf8.h"

using namespace pelsar::account;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto queue = parse_report_queue(text);
    if (!queue) return 0;
    const std::string written = serialize_report_queue(*queue);
    if (!pelsar::utf8::is_valid(written)) std::abort();
    auto again = parse_report_queue(written);
    if (!again || *again != *queue) std::abort();

    if (!queue->empty()) {
        QueuedReport repeat = queue->back();
        repeat.at = "2026-01-01T00:00:00Z";
        merge_repeated_report(*queue, repeat);
    }
    trim_report_queue(*queue);
    if (queue->size() > kReportQueueCap) std::abort();
    auto trimmed = parse_report_queue(serialize_report_queue(*queue));
    if (!trimmed || *trimmed != *queue) std::abort();
    return 0;
}
