// The machine's answers as the desktop meets them: datagrams from the machine's address into a
// desktop-side engine that has sent its checks and begun its connection. The target knows what
// the machine would: its QUIC packets are addressed to the desktop's connection id, and its STUN
// answers carry the transaction of one of the desktop's checks, signed with its own password.
//   kind bit 0: 0 a QUIC packet (the record's first byte, and for a long header the 4 version
//               bytes, come before the connection id, which the target puts in), 1 a STUN answer
//   kind bit 1: success or error response; bits 2..7: which check it answers
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>

#include "fuzz_stun_records.h"
#include "link/engine.h"

namespace {

using namespace pelsar::link;

const Offer kMachine{"machinemachinema",
                     "machinemachinemachinem",
                     {"candidate:1 1 udp 2130706431 127.0.0.2 4000 typ host"},
                     std::string(64, 'a')};
const SocketAddress kMachineAddress{IpAddress::v4(127, 0, 0, 2), 4000};

// The desktop's loopback address for the forwarded ports: one of its own per process.
IpAddress listen_ip() {
    static const IpAddress ip = [] {
        std::random_device rd;
        return IpAddress::v4(127, static_cast<std::uint8_t>(100 + rd() % 100),
                             static_cast<std::uint8_t>(1 + rd() % 250),
                             static_cast<std::uint8_t>(1 + rd() % 250));
    }();
    return ip;
}

std::vector<std::uint8_t> quic_packet(std::span<const std::uint8_t> bytes,
                                      const std::vector<std::uint8_t>& cid) {
    std::vector<std::uint8_t> out;
    if (bytes.empty()) return out;
    const bool long_header = bytes[0] & 0x80;
    const std::size_t before = long_header ? std::min<std::size_t>(5, bytes.size()) : 1;
    out.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(before));
    if (long_header) out.push_back(static_cast<std::uint8_t>(cid.size()));
    out.insert(out.end(), cid.begin(), cid.end());
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(before), bytes.end());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    LinkConfig config = default_link_config(listen_ip());
    config.stun_server.reset();
    config.local_ip = IpAddress::v4(127, 0, 0, 1);
    auto probe =
        EngineProbe::client(prepare_endpoint(config).value(), kMachine, kMachineAddress).value();
    std::span<const std::uint8_t> input(data, size);
    while (auto r = fuzzing::next_record(input)) {
        if ((r->kind & 1) == 0) {
            probe.receive(quic_packet(r->bytes, probe.connection_id()), kMachineAddress);
            continue;
        }
        const auto& checks = probe.checks();
        if (checks.empty()) continue;
        const auto type = (r->kind & 2) ? stun::kBindingError : stun::kBindingSuccess;
        probe.receive(fuzzing::signed_message(type, checks[(r->kind >> 2) % checks.size()],
                                              r->bytes, {}, kMachine.pass),
                      kMachineAddress);
    }
    return 0;
}
