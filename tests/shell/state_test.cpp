/*
 * Checks that handing the builder a second object of a type it already manages ends the process
 * with exit code 101.
 */
#include <gtest/gtest.h>

#include "shell/shell.h"

using namespace pelsar;

namespace {
struct TrayState {
    bool active = false;
};
}  // namespace

TEST(ManagedState, SecondRegistrationOfATypeIsFatal) {
    EXPECT_EXIT(
        {
            shell::Builder builder;
            builder.manage(std::make_shared<TrayState>());
            builder.manage(std::make_shared<TrayState>());
        },
        ::testing::ExitedWithCode(101), "already managed");
}
