// A function table resolves everything together on its first use, keeps the first reason it
// cannot, and says so in the log once however often it is asked.
#include "base/lazy_library.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/log.h"

using namespace pelsar;

namespace {

struct Count : log::Layer {
    std::vector<std::string> messages;
    void on_event(const log::Event& e) override { messages.emplace_back(e.message); }
};

TEST(FunctionTable, FindsEveryFunctionOrKeepsTheFirstReasonLoggedOnce) {
    const char* const present[] = {"cos", "sqrt"};
    // Two names are missing on purpose: the error must name the first in table order, not the last
    // one tried.
    const char* const one_missing[] = {"cos", "pelsar_no_such_function", "also_missing"};
    struct Case {
        const char* soname;
        std::span<const char* const> names;
        const char* error;  // nullptr: every function found
    };
    const Case cases[] = {
        {"libm.so.6", present, nullptr},
        {"libm.so.6", one_missing, "işlev yok: pelsar_no_such_function"},
        {"libpelsar-no-such-library.so.0", present,
         "açılamadı: libpelsar-no-such-library.so.0: cannot open shared object file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.soname);
        auto count = std::make_shared<Count>();
        // The filter lets every level through, so a repeated message would be counted whatever its
        // level.
        log::ScopedDispatchForTesting scope(*log::Filter::parse("trace"), {count});
        lazy_library::FunctionTable table(c.soname, c.names, "açılamadı", "işlev yok");
        for (int ask = 0; ask < 3; ++ask) {
            const auto& ready = table.ready();
            if (!c.error) {
                ASSERT_TRUE(ready) << ready.error();
            } else {
                ASSERT_FALSE(ready);
                // rfind from position 0 is a prefix test; the loader's own wording may go on after
                // the expected text.
                EXPECT_EQ(ready.error().rfind(c.error, 0), 0u) << ready.error();
            }
        }
        EXPECT_EQ(count->messages.size(), c.error ? 1u : 0u);
        if (!c.error) {
            // Functions are fetched by their index in the name list: 1 is "sqrt" in present. The
            // table knows no signatures, so the caller must cast to the right one; the square root
            // of 49 then proves that the pointer is the real function.
            const auto root = reinterpret_cast<double (*)(double)>(table.function(1));
            EXPECT_EQ(root(49.0), 7.0);
        }
    }
}

}  // namespace
