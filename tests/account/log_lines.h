// Test helpers of the account tests: the log lines of a test without their timestamps, and a
// temporary folder removed at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/log.h"

namespace pelsar::account::testing {

// Capturing starts with the constructor and ends with the object, so create it before the code
// whose lines are wanted.
class LogLines {
  public:
    explicit LogLines(const char* filter = "debug")
        : layer_(std::make_shared<Layer>()), scope_(*log::Filter::parse(filter), {layer_}) {}
    std::string text() const {
        // Events may come from other threads, so the text is copied out under the lock.
        std::lock_guard lock(layer_->mutex);
        return layer_->text;
    }
    void clear() {
        std::lock_guard lock(layer_->mutex);
        layer_->text.clear();
    }

  private:
    struct Layer : log::Layer {
        std::mutex mutex;
        std::string text;
        void on_event(const log::Event& e) override {
            std::string line;
            log::format_line(line, e, 0);
            std::lock_guard lock(mutex);
            // Dropping the first 28 characters leaves the blank before the level, which is why
            // expected texts start like " INFO ".
            text += line.substr(28);  // without the timestamp
        }
    };
    // Must stay declared before scope_: members are built in this order, and the scope is given
    // the finished layer.
    std::shared_ptr<Layer> layer_;
    log::ScopedDispatchForTesting scope_;
};

class TempFolder {
  public:
    explicit TempFolder(const char* name) {
        std::string pattern = std::string("/tmp/") + name + "-XXXXXX";
        // If mkdtemp fails, path_ stays empty and the destructor removes nothing.
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the folder while the other object still uses it.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace pelsar::account::testing
