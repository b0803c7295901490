// Collects the log events of a test, with their fields and span names.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

struct CapturedEvent {
    pelsar::log::Level level;
    std::string target;
    std::string message;
    std::vector<pelsar::log::Field> fields;
    std::vector<std::string> spans;
    std::string line;  // the formatted log line
};

class LogCapture {
  public:
    LogCapture()
        : layer_(std::make_shared<Layer>()),
          scope_(*pelsar::log::Filter::parse("trace"), {layer_}) {}

    // Returns a copy taken under the lock, so a caller can walk the events while other threads go
    // on logging.
    std::vector<CapturedEvent> events() const {
        std::lock_guard lock(layer_->mutex);
        return layer_->events;
    }
    bool has_message(const std::string& message) const {
        for (const auto& e : events()) {
            if (e.message == message) return true;
        }
        return false;
    }
    std::string all_lines() const {
        std::string out;
        for (const auto& e : events()) out += e.line;
        return out;
    }

  private:
    struct Layer : pelsar::log::Layer {
        mutable std::mutex mutex;
        std::vector<CapturedEvent> events;
        void on_event(const pelsar::log::Event& e) override {
            // The event's parts are copied into owned strings and vectors, and the line is
            // formatted, before the lock is taken, so the lock covers just the push.
            CapturedEvent c{e.level,
                            std::string(e.target),
                            std::string(e.message),
                            std::vector<pelsar::log::Field>(e.fields.begin(), e.fields.end()),
                            {},
                            {}};
            for (const auto* span : e.spans) c.spans.push_back(span->name);
            pelsar::log::format_line(c.line, e, 0);
            std::lock_guard lock(mutex);
            events.push_back(std::move(c));
        }
    };
    // Must stay above scope_: members are initialised in declaration order and scope_ is built
    // from layer_. Destruction runs the other way, so the dispatch scope ends while this class
    // still holds the layer.
    std::shared_ptr<Layer> layer_;
    pelsar::log::ScopedDispatchForTesting scope_;
};
