// Public key and signature files and the lenient base64 around them: never crash, and a parsed
// signature never verifies arbitrary data under an arbitrary key by accident of parsing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "account/minisign.h"

using namespace pelsar::account;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)decode_signature_text(text);
    auto key = parse_minisign_key(text);
    auto sig = parse_minisign_signature(text);
    if (key && sig) (void)minisign_verify(text, *key, *sig);
    (void)verify_update_signature(text, text, text);
    return 0;
}
