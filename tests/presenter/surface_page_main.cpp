// The program with the surface commands' test page in place of the web UI.
#include "app/startup.h"
#include "base/panic.h"

namespace pelsar::testing {
context::AssetTable surface_page_assets();
}

int main() {
    pelsar::install_terminate_handler();
    pelsar::app::run(pelsar::testing::surface_page_assets());
    return 0;
}
