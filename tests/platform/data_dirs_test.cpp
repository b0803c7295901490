/*
 * Checks the folder local_data_dir() picks from the environment: an absolute LOCALAPPDATA wins,
 * then an absolute XDG_DATA_HOME, else .local/share under HOME, with Pelsar appended. Rows run
 * under ScopedEnv guards, which put the variables back before the next row.
 */
#include "platform/data_dirs.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <optional>
#include <string>

using namespace pelsar;

namespace {

// Sets or clears one variable for the scope, putting the old value back after.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copied before the change below, since setenv may invalidate the pointer getenv returned.
        // The optional keeps an empty old value apart from an unset one.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

TEST(DataDirs, LocalFolderTakesOnlyAbsoluteVariables) {
    const struct {
        const char* local_app_data;
        const char* xdg_data_home;
        const char* want;
    } cases[] = {
        {"/l", "/x", "/l/Pelsar"},
        {nullptr, "/x", "/x/Pelsar"},
        {"", "/x", "/x/Pelsar"},
        {"relative/l", "/x", "/x/Pelsar"},  // a relative LOCALAPPDATA is ignored as XDG's are
        {"relative/l", "relative/x", "/h/.local/share/Pelsar"},
    };
    // Fixed for all rows, so the last one has a known fallback.
    ScopedEnv home("HOME", "/h");
    for (const auto& c : cases) {
        ScopedEnv local("LOCALAPPDATA", c.local_app_data);
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
        const auto dir = platform::local_data_dir();
        ASSERT_TRUE(dir) << (c.local_app_data ? c.local_app_data : "(unset)");
        EXPECT_EQ(dir->string(), c.want) << (c.local_app_data ? c.local_app_data : "(unset)");
    }
}
