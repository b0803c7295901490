// Collects the log lines of a test: "LEVEL target: message".
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace pelsar::stream::testing {

// Catches log events for as long as the object lives: the scope routes them to a Layer, which
// formats each one into a line under its mutex. Readers work on a copy of the lines, so searching
// or joining them does not hold up a thread that is logging.
class LogCapture {
  public:
    // The filter text must parse, since the result is dereferenced unchecked.
    explicit LogCapture(const char* filter = "debug")
        : layer_(std::make_shared<Layer>()), scope_(*log::Filter::parse(filter), {layer_}) {}

    std::vector<std::string> lines() const {
        std::lock_guard lock(layer_->mutex);
        return layer_->lines;
    }
    // Lines containing `part`.
    std::size_t count(const std::string& part) const {
        auto all = lines();
        return static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(), [&](const std::string& l) { return l.find(part) != l.npos; }));
    }
    std::string text() const {
        std::string out;
        for (const auto& l : lines()) out += l + "\n";
        return out;
    }

  private:
    struct Layer : log::Layer {
        std::mutex mutex;
        std::vector<std::string> lines;
        void on_event(const log::Event& e) override {
            std::lock_guard lock(mutex);
            lines.push_back(std::string(log::level_text(e.level)) + " " + std::string(e.target) +
                            ": " + std::string(e.message));
        }
    };
    // Must stay declared before scope_, whose initialiser uses it; destruction runs in reverse, so
    // the scope ends first.
    std::shared_ptr<Layer> layer_;
    log::ScopedDispatchForTesting scope_;
};

}  // namespace pelsar::stream::testing
