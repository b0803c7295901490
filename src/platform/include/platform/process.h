// Running a helper program: argv only (never a shell), no window, output captured.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace pelsar::platform {

struct CommandOutput {
    int exit_status = -1;  // the exit code; 128 + signal number when a signal ended it
    std::string stdout_text;
    std::string stderr_text;
    bool success() const { return exit_status == 0; }
};

// Runs `program` (looked up on PATH when it has no slash) with `args`, without LD_LIBRARY_PATH
// in its environment, standard input from /dev/null and both output streams captured. The error
// text is "<program> çalıştırılamadı: <system error>".
tl::expected<CommandOutput, std::string> run_hidden_command(std::string_view program,
                                                            const std::vector<std::string>& args);

}  // namespace pelsar::platform
