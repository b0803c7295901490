// The stream_start target from the page: any JSON either reads into a target or fails with a
// description; an accepted object, written back in array form, reads to the same target.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "stream/target.h"

namespace {

pelsar::json::Value as_array(const pelsar::stream::StreamTarget& t) {
    auto opt = [](const auto& v) { return v ? pelsar::json::Value(*v) : pelsar::json::Value(); };
    return pelsar::json::Value::array({t.host, opt(t.port), opt(t.app), opt(t.width), opt(t.height),
                                       opt(t.fps), opt(t.bitrate_kbps), opt(t.codec)});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = pelsar::json::parse_strict(text);
    if (!parsed) return 0;
    auto target = pelsar::stream::read_stream_target(*parsed);
    if (!target) {
        if (target.error().empty()) std::abort();
        return 0;
    }
    auto again = pelsar::stream::read_stream_target(as_array(*target));
    if (!again || *again != *target) std::abort();
    return 0;
}
