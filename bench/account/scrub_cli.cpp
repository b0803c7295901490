// pelsar_scrub < in > out: scrubs standard input.
// pelsar_scrub generate realistic|adversarial [BYTES]: writes a benchmark input (2 MiB unless
// BYTES is given) to standard output.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "account/scrubber.h"
#include "scrub_inputs.h"

int main(int argc, char** argv) {
    // Lets cout buffer on its own. Input is read through stdio and output written through
    // iostream, so no single stream is used from both sides.
    std::ios::sync_with_stdio(false);
    if ((argc == 3 || argc == 4) && std::string_view(argv[1]) == "generate") {
        const std::string_view kind = argv[2];
        std::size_t bytes = pelsar::bench::kScrubInputBytes;
        if (argc == 4) {
            const std::string_view text = argv[3];
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
            // from_chars stops at the first character that is not a digit without reporting an
            // error, so the end has to be compared too: "12k" parses as 12 and is refused here.
            if (ec != std::errc() || end != text.data() + text.size()) {
                std::cerr << "not a byte count: " << text << "\n";
                return 2;
            }
        }
        if (kind != "realistic" && kind != "adversarial") {
            std::cerr << "unknown input kind: " << kind << "\n";
            return 2;
        }
        std::cout << (kind == "realistic" ? pelsar::bench::realistic_log(bytes)
                                          : pelsar::bench::adversarial_text(bytes));
        return std::cout.good() ? 0 : 1;
    }
    if (argc != 1) {
        std::cerr << "usage: pelsar_scrub < in > out | pelsar_scrub generate realistic|adversarial "
                     "[BYTES]\n";
        return 2;
    }
    std::string input;
    char buf[1 << 16];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) input.append(buf, n);
    // fread returns 0 at the end of input and on an error alike. After an error nothing is
    // written, so a partly read input does not yield a shortened result. Wrong usage exits with 2,
    // failed input or output with 1.
    if (std::ferror(stdin)) return 1;
    std::cout << pelsar::account::scrub_private_text(input);
    return std::cout.good() ? 0 : 1;
}
