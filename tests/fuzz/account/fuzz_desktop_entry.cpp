// A browser's desktop file as found on disk: never crash; what is read is UTF-8 and the program
// named is a non-empty part of it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "account/desktop_entry.h"
#include "base/utf8.h"

using namespace pelsar::account;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    const auto exec = desktop_entry_exec(content);
    if (exec && !pelsar::utf8::is_valid(*exec)) std::abort();
    for (std::string_view text : {exec ? std::string_view(*exec) : content, content}) {
        const auto program = exec_program_text(text);
        if (program && (program->empty() || text.find(*program) == std::string_view::npos))
            std::abort();
    }
    return 0;
}
