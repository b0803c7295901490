// A connection that lives in static storage is destroyed at exit, after everything made while
// the program ran. Its end is the first call this program makes to free a connection, so that
// call resolves its function at exit; the library's table must still be there for it. The case
// passes in the test and fails, if at all, in the process's exit (under the sanitizers).
#include <gtest/gtest.h>

#include "link/quic_pair.h"

namespace pelsar::link {
namespace {

// Constant-initialised, so it is destroyed after every static made at run time.
std::unique_ptr<Pair> kept;

TEST(QuicLibrary, AConnectionDestroyedAtExitFindsTheLibraryStillThere) {
    kept = std::make_unique<Pair>();
    ASSERT_TRUE(kept->run([&] { return kept->desktop->established(); },
                          [](QuicConnection&, QuicEvent&) {}));
    ASSERT_TRUE(kept->machine);
}

}  // namespace
}  // namespace pelsar::link
