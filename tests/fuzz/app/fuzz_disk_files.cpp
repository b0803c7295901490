// Files read back from the data folder, which anything running as the user may have written:
// the running marker, the install id and the log files of this and the previous run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "account/install_id.h"
#include "account/previous_session.h"
#include "app/logging.h"

using namespace pelsar;

namespace {

const std::filesystem::path& data_dir() {
    static const std::filesystem::path dir = [] {
        std::string templ =
            (std::filesystem::temp_directory_path() / "pelsar-fuzz-XXXXXX").string();
        const char* made = ::mkdtemp(templ.data());
        std::filesystem::path root = made ? made : "/tmp";
        ::setenv("LOCALAPPDATA", root.c_str(), 1);
        std::filesystem::create_directories(root / "Pelsar");
        return root / "Pelsar";
    }();
    return dir;
}

void write(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    (void)data_dir();  // before the first path is looked up
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0:
            (void)account::parse_marker(text);
            break;
        case 1:
            write(data_dir() / "install-id", text);
            (void)account::load_install_id();
            break;
        default: {
            const auto current = app::log_file_path();
            const auto previous = app::previous_log_file_path();
            if (!current || !previous) break;
            // Half the bytes in this run's log, the rest in the previous run's.
            const std::size_t half = text.size() / 2;
            write(*current, text.substr(0, half));
            write(*previous, text.substr(half));
            (void)app::read_log_file(50);
            (void)app::collect_previous_run_log(app::LogFileState{true, half, 0}, 50);
            (void)app::collect_previous_run_log(std::nullopt, 50);
            (void)app::session_log_text(4096);
            (void)app::last_lines(text, 3);
            break;
        }
    }
    return 0;
}
