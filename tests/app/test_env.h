// A private data folder for one test: LOCALAPPDATA and XDG_RUNTIME_DIR point into a fresh
// temporary directory for the test's lifetime.
#pragma once

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace pelsar::test {

#ifdef PELSAR_TEST_VERSION
// Development builds ("-dev." versions) talk to the fake service and take test crashes; tests of
// those behaviours skip on a release build.
inline constexpr bool kDevelopmentBuild =
    std::string_view(PELSAR_TEST_VERSION).find("-dev.") != std::string_view::npos;
inline constexpr const char* kNeedsDevelopmentBuild =
    "needs a development build (version " PELSAR_TEST_VERSION ")";
#endif

class TempEnv {
  public:
    TempEnv() {
        std::string templ =
            (std::filesystem::temp_directory_path() / "pelsar-test-XXXXXX").string();
        root_ = ::mkdtemp(templ.data());
        std::filesystem::create_directories(root_ / "local");
        std::filesystem::create_directories(root_ / "runtime");
        std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);
        ::setenv("LOCALAPPDATA", (root_ / "local").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        // WebKit in a test process: software GL, no DMA-BUF; its sandbox refuses to start as
        // root, where it is switched off for the test only.
        ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
        if (::geteuid() == 0) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    }
    ~TempEnv() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path data_dir() const { return root_ / "local" / "Pelsar"; }

  private:
    std::filesystem::path root_;
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace pelsar::test
