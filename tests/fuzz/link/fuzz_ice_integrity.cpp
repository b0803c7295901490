// The desktop's ICE agent past a valid MESSAGE-INTEGRITY: every record becomes a STUN message
// that the target signs as the machine would (requests with the desktop's password and the
// right username, answers with the machine's password and the transaction of a check in
// flight), so the agent's handling of what passes its checks is what gets explored.
//   kind bits 0-1: request, success response, error response, indication
//   bits 2-3: the source (either remote candidate, or an address it does not know)
//   bit 4: time goes on by 60 ms first; bits 5-7: which check an answer is for
#include <cstddef>
#include <cstdint>

#include "fuzz_stun_records.h"
#include "link/candidate.h"
#include "link/ice_agent.h"

namespace {

using namespace pelsar::link;

const IceCredentials kDesktop{"desktopdesktopde", "desktopdesktopdesktopd"};
const IceCredentials kMachine{"machinemachinema", "machinemachinemachinem"};
const SocketAddress kLocal{IpAddress::v4(127, 0, 0, 1), 5000};
const SocketAddress kSources[] = {{IpAddress::v4(127, 0, 0, 2), 4000},
                                  {IpAddress::v4(127, 0, 0, 3), 4001},
                                  {IpAddress::v4(127, 0, 0, 9), 4002},
                                  {IpAddress::v4(10, 0, 0, 1), 4003}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    IceAgent agent(true, kDesktop);
    (void)agent.add_local_candidate(Candidate{"1",
                                              1,
                                              candidate_priority(CandidateType::Host, 65535),
                                              kLocal,
                                              CandidateType::Host,
                                              {},
                                              {}});
    agent.set_remote_credentials(kMachine.ufrag, kMachine.pass);
    for (const auto* line : {"candidate:1 1 udp 2130706431 127.0.0.2 4000 typ host",
                             "candidate:2 1 udp 1694498815 127.0.0.3 4001 typ srflx raddr "
                             "10.0.0.1 rport 4003"})
        agent.add_remote_candidate(parse_candidate_line(line).value());
    Instant now{};
    agent.handle_timeout(now);
    std::vector<stun::TransactionId> checks;
    const auto drain = [&] {
        while (auto tx = agent.poll_transmit()) {
            auto m = stun::parse(tx->bytes);
            if (m && m->type == stun::kBindingRequest) checks.push_back(m->transaction);
        }
        while (agent.poll_event()) {
        }
    };
    drain();
    std::span<const std::uint8_t> input(data, size);
    std::uint8_t requests = 0;
    while (auto r = fuzzing::next_record(input)) {
        if (r->kind & 0x10) {
            now += std::chrono::milliseconds(60);
            agent.handle_timeout(now);
        }
        static constexpr std::uint16_t kTypes[] = {stun::kBindingRequest, stun::kBindingSuccess,
                                                   stun::kBindingError, stun::kBindingIndication};
        const std::uint16_t type = kTypes[r->kind & 3];
        const bool answer = type == stun::kBindingSuccess || type == stun::kBindingError;
        if (answer && checks.empty()) continue;
        stun::TransactionId fresh{};
        fresh[0] = ++requests;  // the machine's own requests, told apart by a counter
        const auto transaction = answer ? checks[(r->kind >> 5) % checks.size()] : fresh;
        const auto bytes = fuzzing::signed_message(
            type, transaction, r->bytes, answer ? "" : kDesktop.ufrag + ":" + kMachine.ufrag,
            answer ? kMachine.pass : kDesktop.pass);
        auto m = stun::parse(bytes);
        if (!m) continue;
        agent.handle_message(*m, kSources[(r->kind >> 2) & 3], kLocal, now);
        drain();
    }
    return 0;
}
