// The scrubber on arbitrary bytes: valid UTF-8 out, bounded growth, untouched text where no
// rule can start, and work linear in the input. The input is also checked repeated to 1 KiB: a
// scan that restarts at every position of a run of k repeats does about k*k/2 work, far past the
// bound already at this length.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "account/scrubber.h"
#include "base/utf8.h"

using pelsar::account::scrub_private_text;

namespace {

void check(std::string_view input) {
    const std::string decoded = pelsar::utf8::decode_lossy(input);
    std::size_t examined = 0;
    const std::string out = scrub_private_text(input, &examined);
    if (!pelsar::utf8::is_valid(out)) std::abort();
    if (examined > 8 * decoded.size()) std::abort();
    // The shortest texts a rule replaces grow by half at most ("/home/" -> "/home/…").
    if (2 * out.size() > 3 * decoded.size()) std::abort();
    if (decoded.find_first_of(":/\\0123456789") == std::string::npos && out != decoded)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check(text);
    if (!text.empty() && text.size() < 512) {
        std::string repeated;
        while (repeated.size() < 1024) repeated += text;
        check(repeated);
    }
    return 0;
}
