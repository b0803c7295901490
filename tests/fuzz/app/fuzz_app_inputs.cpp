// Texts that reach the program from the page or the environment, one reader per first byte:
// command arguments with every typed taker, the service address, the navigation guard's
// address test and the PELSAR_LOG filter.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/config.h"
#include "app/ipc_args.h"
#include "app/navigation_guard.h"
#include "base/log.h"

using namespace pelsar;

namespace {

void take_arguments(std::string_view text) {
    const auto args = app::IpcArgs::from_json_text(text);
    if (!args) return;
    for (const std::string_view key : {"a", "ids", "enabled", "volume", "x"}) {
        (void)args->lookup("cmd", key, true);
        (void)args->text("cmd", key);
        (void)args->boolean("cmd", key);
        (void)args->number("cmd", key);
        (void)args->u8("cmd", key);
        (void)args->optional_text("cmd", key);
        (void)args->optional_boolean("cmd", key);
        (void)args->texts("cmd", key);
        (void)args->record("cmd", key);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0:
            take_arguments(text);
            break;
        case 1:
            if (const auto base = app::normalize_api_base(text))
                (void)app::is_development_api_for(*base);
            break;
        case 2:
            (void)app::is_internal_url(text);
            (void)app::guard_navigation("main", text);
            break;
        default:
            if (const auto filter = log::Filter::parse(text)) {
                (void)filter->max_level();
                (void)filter->enabled(log::Level::Debug, "pelsar_desktop_lib::shell");
                (void)filter->enabled(log::Level::Warn, "stream");
            }
            break;
    }
    return 0;
}
