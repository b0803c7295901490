// The machine's greeting line on arbitrary bytes, delivered in pieces whose sizes the input
// chooses: accepted only as the one greeting, and the bytes after it left for the frames.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "transfer_wire.h"

using namespace pelsar::stream;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const std::string_view all(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string_view rest = all;
    ByteReader reader([&](char* buffer, std::size_t room) -> std::pair<ReadStatus, std::size_t> {
        const std::size_t n = std::min({piece, room, rest.size()});
        std::copy_n(rest.data(), n, buffer);
        rest.remove_prefix(n);
        return {ReadStatus::Ok, n};
    });
    ReadStatus status = ReadStatus::Ok;
    if (!read_greeting(reader, &status)) return 0;
    // Accepted: the first line (up to its line feed, or the end) is the greeting, and what
    // follows it reaches the frame reader.
    const auto end = all.find('\n');
    const std::string_view line = end == std::string_view::npos ? all : all.substr(0, end + 1);
    if (line.size() > 8192 || pelsar::utf8::trim(line) != "pelsar-transfer 1") std::abort();
    const std::string_view after = all.substr(line.size());
    char first = 0;
    if (!after.empty() && (reader.read_exact(&first, 1) != ReadStatus::Ok || first != after[0]))
        std::abort();
    return 0;
}
