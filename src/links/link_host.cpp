#include <fmt/format.h>
#include <gnutls/crypto.h>

#include "links/links.h"

namespace pelsar::links {
namespace {

// Keeps the second and fourth octets away from 0 and 255.
unsigned shift_octet(unsigned char x) {
    if (x <= 253) return x + 1u;
    return x == 254 ? 1u : 2u;
}

}  // namespace

std::string link_host_for(std::string_view machine_id) {
    unsigned char h[32];
    gnutls_hash_fast(GNUTLS_DIG_SHA256, machine_id.data(), machine_id.size(), h);
    return fmt::format("127.{}.{}.{}", shift_octet(h[0]), h[1], shift_octet(h[2]));
}

}  // namespace pelsar::links
