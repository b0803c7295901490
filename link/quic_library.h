// ngtcp2 and its GnuTLS half open with the first QUIC connection, not with the program: the
// sign-in screen and the catalogue never use them. Each connection asks for them first.
#pragma once

#include <string>
#include <tl/expected.hpp>

namespace pelsar::link {

// Opens both libraries and finds every function the link calls, once; the reason, when a
// library or function is missing (then no ngtcp2 function is called).
const tl::expected<void, std::string>& quic_library();

}  // namespace pelsar::link
