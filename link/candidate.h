// ICE candidates and their SDP attribute lines (RFC 8839), written without the "a=" prefix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "link/address.h"

namespace pelsar::link {

enum class CandidateType { Host, ServerReflexive, PeerReflexive, Relay };

std::string_view candidate_type_name(CandidateType type);  // host, srflx, prflx, relay

struct Candidate {
    std::string foundation;
    std::uint16_t component = 1;
    std::uint32_t priority = 0;
    SocketAddress address;
    CandidateType type = CandidateType::Host;
    std::optional<SocketAddress> related;  // raddr/rport: the base of a reflexive candidate
    std::optional<std::string> ufrag;
};

// RFC 8445 priority for one UDP component: type preference, local preference, component.
std::uint32_t candidate_priority(CandidateType type, std::uint16_t local_preference,
                                 std::uint16_t component = 1);

// "candidate:F 1 udp P ADDR PORT typ T[ raddr A rport P][ ufrag U]"
std::string write_candidate_line(const Candidate& candidate);

// Reads a line in that shape. The transport is taken in any case but must be UDP; IPv4 and
// IPv6 literals; host, srflx, prflx and relay; unknown extensions are passed over.
tl::expected<Candidate, std::string> parse_candidate_line(std::string_view line);

}  // namespace pelsar::link
