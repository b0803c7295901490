// Running the openssl command line from a test, in a private temporary folder.
#pragma once

#include <sys/wait.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

// The exit code stays -1 when the pipe could not be opened or a signal ended the command; a
// command that exits by itself gives 0 to 255, so the two cannot be confused.
struct ToolResult {
    int exit_code = -1;
    std::string output;  // standard output and standard error
};

// `command` is fixed text built by the test with paths inside the test's own folder.
inline ToolResult run_tool(const std::string& command) {
    ToolResult result;
    // The redirection is added at the end of the text, so in a chain such as "a | b" it covers b
    // alone.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    // Everything is read to end of file before this wait; waiting first could block for good on a
    // command that is stuck writing to a full pipe.
    const int status = ::pclose(pipe);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class TempFolder {
  public:
    TempFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "pelsar-host-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs this writable string. After
        // a failure path_ stays empty and the destructor removes nothing.
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    // A copy would name the same folder, and the first of the two to be destroyed would delete it
    // under the other.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }

    std::string write(const std::string& name, std::span<const std::uint8_t> bytes) const {
        std::ofstream out(file(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        // The stream closes as the function returns, so the bytes are flushed before the caller
        // can pass the path on.
        return file(name);
    }
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream out(file(name), std::ios::binary);
        out << text;
        return file(name);
    }
    std::vector<std::uint8_t> read(const std::string& name) const {
        std::ifstream in(file(name), std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

  private:
    std::filesystem::path path_;
};

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}
