// The stream state the web UI is shown: the phases of `stream:phase` and `stream_phase`, and the
// reporter that stores a phase and emits it when it changed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/json.h"

namespace pelsar::stream {

namespace phase {
struct Idle {
    bool operator==(const Idle&) const = default;
};
struct Pairing {
    std::string pin;
    std::string host;
    bool operator==(const Pairing&) const = default;
};
struct Connecting {
    std::string detail;
    bool operator==(const Connecting&) const = default;
};
struct Live {
    bool operator==(const Live&) const = default;
};
struct Stopped {
    std::optional<std::int32_t> code;
    std::optional<std::string> reason;
    std::uint64_t frames = 0;
    std::optional<std::uint32_t> bitrate_kbps;
    bool fullscreen = false;
    bool operator==(const Stopped&) const = default;
};
struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
};
struct IdentityChanged {
    std::string host;
    bool operator==(const IdentityChanged&) const = default;
};
}  // namespace phase

using StreamPhase = std::variant<phase::Idle, phase::Pairing, phase::Connecting, phase::Live,
                                 phase::Stopped, phase::Failed, phase::IdentityChanged>;

// {"phase": name, fields in order}; an absent value is null.
json::Ordered to_json(const StreamPhase& phase);

// Hands one phase to the shell's event queue as `stream:phase`.
using PhaseEmitter = std::function<void(const StreamPhase&)>;

// The phase cell (initially idle) and its emitter. Copies share both.
class PhaseReporter {
  public:
    explicit PhaseReporter(PhaseEmitter emitter);

    // Stores `next` and emits it, unless it equals the stored phase. The compare, the store and
    // the hand-over to the emitter run under the cell's lock, so events leave in the order the
    // phases were stored and the last one emitted always equals current().
    void set(const StreamPhase& next) const;
    StreamPhase current() const;

  private:
    struct Cell {
        std::mutex mutex;
        StreamPhase phase = phase::Idle{};
        PhaseEmitter emitter;
    };
    std::shared_ptr<Cell> cell_;
};

}  // namespace pelsar::stream
