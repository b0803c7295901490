/*
 * Writes ICE candidates as SDP attribute lines, reads them back and computes their priority.
 * Parsing splits the line into words, checks the eight positional fields in order and then walks
 * the rest as name and value pairs. The first field that fails ends the parse with an error text,
 * so a caller gets either a fully checked Candidate or a reason. The helpers keep no state.
 */
#include "link/candidate.h"

#include <fmt/format.h>
#include <charconv>
#include <vector>

namespace pelsar::link {
namespace {

// The returned views point into line, so its characters must outlive them. Runs of spaces count as
// one separator and leading or trailing spaces yield no empty words; a tab is not a separator.
std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && line[at] == ' ') ++at;
        const std::size_t start = at;
        while (at < line.size() && line[at] != ' ') ++at;
        if (at > start) out.push_back(line.substr(start, at - start));
    }
    return out;
}

// Accepts a decimal number only if it uses up the whole text and fits T: for a 16-bit T, "70000"
// fails through ec and "80x" through the end check. Ten characters are enough for the largest
// 32-bit value, 4294967295.
template <typename T>
std::optional<T> number(std::string_view text) {
    T value{};
    if (text.empty() || text.size() > 10) return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::optional<CandidateType> type_of(std::string_view name) {
    if (name == "host") return CandidateType::Host;
    if (name == "srflx") return CandidateType::ServerReflexive;
    if (name == "prflx") return CandidateType::PeerReflexive;
    if (name == "relay") return CandidateType::Relay;
    return std::nullopt;
}

// Takes 1 to 32 characters from the ICE character set: letters, digits, '+' and '/'.
bool foundation_ok(std::string_view f) {
    if (f.empty() || f.size() > 32) return false;
    for (char c : f) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                        (c >= 'A' && c <= 'Z') || c == '+' || c == '/';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::string_view candidate_type_name(CandidateType type) {
    switch (type) {
        case CandidateType::Host:
            return "host";
        case CandidateType::ServerReflexive:
            return "srflx";
        case CandidateType::PeerReflexive:
            return "prflx";
        case CandidateType::Relay:
            return "relay";
    }
    return "host";
}

std::uint32_t candidate_priority(CandidateType type, std::uint16_t local_preference,
                                 std::uint16_t component) {
    std::uint32_t type_preference = 0;
    switch (type) {
        case CandidateType::Host:
            type_preference = 126;
            break;
        case CandidateType::PeerReflexive:
            type_preference = 110;
            break;
        case CandidateType::ServerReflexive:
            type_preference = 100;
            break;
        case CandidateType::Relay:
            type_preference = 0;
            break;
    }
    // The type preference fills the top 8 bits, the local preference the middle 16 and the
    // component the low 8. A host with local preference 65535 and component 1 gives 126 * 2^24 +
    // 65535 * 256 + 255 = 2130706431. Capping the component at 256 keeps the unsigned subtraction
    // from wrapping below zero.
    return (type_preference << 24) | (std::uint32_t(local_preference) << 8) |
           (256u - std::min<std::uint32_t>(component, 256));
}

// Fields are written as they stand, without checks, so a foundation or ufrag containing a space
// would shift the words that parse_candidate_line counts. IPv6 addresses need no brackets here
// because the port is a separate word.
std::string write_candidate_line(const Candidate& c) {
    std::string line =
        fmt::format("candidate:{} {} udp {} {} {} typ {}", c.foundation, c.component, c.priority,
                    c.address.ip.to_string(), c.address.port, candidate_type_name(c.type));
    if (c.related)
        line += fmt::format(" raddr {} rport {}", c.related->ip.to_string(), c.related->port);
    if (c.ufrag) line += " ufrag " + *c.ufrag;
    return line;
}

tl::expected<Candidate, std::string> parse_candidate_line(std::string_view line) {
    constexpr std::string_view prefix = "candidate:";
    // substr shortens its count on a line shorter than the prefix, so such a line simply compares
    // unequal.
    if (line.substr(0, prefix.size()) != prefix)
        return tl::unexpected(std::string("\"candidate:\" ile başlamıyor"));
    const auto words = split_words(line.substr(prefix.size()));
    // The fixed part is foundation, component, transport, priority, address, port, "typ" and the
    // type, at indexes 0 to 7. This check makes the indexing below valid.
    if (words.size() < 8) return tl::unexpected(std::string("aday satırı eksik"));
    Candidate c;
    if (!foundation_ok(words[0])) return tl::unexpected(std::string("geçersiz temel (foundation)"));
    c.foundation = std::string(words[0]);
    const auto component = number<std::uint16_t>(words[1]);
    if (!component || *component < 1 || *component > 256)
        return tl::unexpected(std::string("geçersiz bileşen numarası"));
    c.component = *component;
    if (!equals_ignoring_case(words[2], "udp"))
        return tl::unexpected(fmt::format("UDP olmayan aday: {}", words[2]));
    const auto priority = number<std::uint32_t>(words[3]);
    if (!priority || *priority == 0) return tl::unexpected(std::string("geçersiz öncelik"));
    c.priority = *priority;
    const auto ip = IpAddress::parse(words[4]);
    if (!ip) return tl::unexpected(fmt::format("geçersiz adres: {}", words[4]));
    const auto port = number<std::uint16_t>(words[5]);
    if (!port) return tl::unexpected(std::string("geçersiz port"));
    c.address = SocketAddress{*ip, *port};
    if (words[6] != "typ") return tl::unexpected(std::string("\"typ\" yok"));
    const auto type = type_of(words[7]);
    if (!type) return tl::unexpected(fmt::format("bilinmeyen aday türü: {}", words[7]));
    c.type = *type;
    // Extensions come in pairs after the eight fixed words: 12 words hold two pairs, while 11
    // leave a name without a value.
    if ((words.size() - 8) % 2 != 0) return tl::unexpected(std::string("eksik uzantı değeri"));
    std::optional<IpAddress> raddr;
    std::optional<std::uint16_t> rport;
    // Pairs may come in any order, and a repeated name overwrites the earlier value.
    for (std::size_t i = 8; i + 1 < words.size(); i += 2) {
        const auto name = words[i];
        const auto value = words[i + 1];
        if (name == "raddr") {
            raddr = IpAddress::parse(value);
            if (!raddr) return tl::unexpected(fmt::format("geçersiz raddr: {}", value));
        } else if (name == "rport") {
            rport = number<std::uint16_t>(value);
            if (!rport) return tl::unexpected(std::string("geçersiz rport"));
        } else if (name == "ufrag") {
            c.ufrag = std::string(value);
        }
    }
    // Half a related address is unusable, so raddr and rport must both be present or both absent.
    // This also makes dereferencing rport below valid.
    if (raddr.has_value() != rport.has_value())
        return tl::unexpected(std::string("raddr ve rport birlikte verilmeli"));
    if (raddr) c.related = SocketAddress{*raddr, *rport};
    return c;
}

}  // namespace pelsar::link
