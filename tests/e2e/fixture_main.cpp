// The program with a test page in place of the web UI: everything else is the real start-up.
#include "app/startup.h"
#include "base/panic.h"

namespace pelsar::testing {
context::AssetTable fixture_assets();
}

int main() {
    pelsar::install_terminate_handler();
    pelsar::app::run(pelsar::testing::fixture_assets());
    return 0;
}
