// The program's entry and its start-up sequence.
#pragma once

#include <string_view>

#include "context/asset_table.h"

namespace pelsar::app {

// Looks at the first argument: three maintenance options end at once; anything else runs the
// application. Returns the process exit code.
int main_entry(int argc, char** argv);

// Removes the services and folder an older release installed; best effort, never fails.
void remove_old_tunnel_service();

// A development build (version with "-dev.") crashes on purpose when PELSAR_TEST_CRASH is
// "panic" after trimming, to exercise the crash bookkeeping.
bool wants_test_crash(std::string_view version, const char* value);

// The application start-up, serving `assets` as the web UI (the embedded table in the
// program). Returns when another instance already runs; otherwise the process ends inside the
// shell's exit path.
void run(context::AssetTable assets);

}  // namespace pelsar::app
