// The side channel's frame reader and receive handlers on arbitrary bytes, delivered in pieces
// whose sizes the input chooses: never crash, never a payload above the limit.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transfer/transfer.h"
#include "transfer_internal.h"
#include "transfer_wire.h"

using namespace pelsar::stream;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    TransferCore transfer;
    const std::size_t piece = 1 + data[0] % 64;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    ByteReader reader([&](char* buffer, std::size_t room) -> std::pair<ReadStatus, std::size_t> {
        const std::size_t n = std::min({piece, room, rest.size()});
        std::copy_n(rest.data(), n, buffer);
        rest.remove_prefix(n);
        return {ReadStatus::Ok, n};
    });
    while (true) {
        ReadFrame read = read_frame(reader);
        if (read.oversized || read.status != ReadStatus::Ok) break;
        if (read.frame.payload.size() > kMaxFramePayload) std::abort();
        transfer.dispatch_frame(read.frame);
    }
    if (transfer.send_pending() > 50) std::abort();
    transfer.reset();
    return 0;
}
