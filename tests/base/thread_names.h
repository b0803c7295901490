// The threads of this process by name, as Linux keeps it (its first 15 bytes).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace pelsar::testing {

inline int threads_named(std::string_view name) {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name.substr(0, 15)) ++n;
    }
    return n;
}

}  // namespace pelsar::testing
