/*
 * Turns the stream's phase into JSON and passes phase changes on to an emitter. A visitor with one
 * overload per phase builds the object, whose "phase" field tells the reader which other fields to
 * expect. The reporter keeps phase, emitter and mutex in one shared cell.
 */
#include "stream/phase.h"

namespace pelsar::stream {
namespace {

// An empty optional becomes JSON null, so its key stays in the object instead of disappearing.
template <typename T>
json::Ordered or_null(const std::optional<T>& value) {
    if (!value) return nullptr;
    return *value;
}

struct ToJson {
    json::Ordered operator()(const phase::Idle&) const { return {{"phase", "idle"}}; }
    json::Ordered operator()(const phase::Pairing& p) const {
        return {{"phase", "pairing"}, {"pin", p.pin}, {"host", p.host}};
    }
    json::Ordered operator()(const phase::Connecting& p) const {
        return {{"phase", "connecting"}, {"detail", p.detail}};
    }
    json::Ordered operator()(const phase::Live&) const { return {{"phase", "live"}}; }
    json::Ordered operator()(const phase::Stopped& p) const {
        return {{"phase", "stopped"},
                {"code", or_null(p.code)},
                {"reason", or_null(p.reason)},
                {"frames", p.frames},
                {"bitrateKbps", or_null(p.bitrate_kbps)},
                {"fullscreen", p.fullscreen}};
    }
    json::Ordered operator()(const phase::Failed& p) const {
        return {{"phase", "failed"}, {"message", p.message}};
    }
    json::Ordered operator()(const phase::IdentityChanged& p) const {
        return {{"phase", "identityChanged"}, {"host", p.host}};
    }
};

}  // namespace

json::Ordered to_json(const StreamPhase& phase) {
    return std::visit(ToJson{}, phase);
}

PhaseReporter::PhaseReporter(PhaseEmitter emitter) : cell_(std::make_shared<Cell>()) {
    cell_->emitter = std::move(emitter);
}

// The emitter runs with the lock held, which keeps emissions in the order the phases were stored;
// it should therefore not call back into this reporter. Setting an equal phase again emits
// nothing.
void PhaseReporter::set(const StreamPhase& next) const {
    std::lock_guard lock(cell_->mutex);
    if (cell_->phase == next) return;
    cell_->phase = next;
    if (cell_->emitter) cell_->emitter(next);
}

StreamPhase PhaseReporter::current() const {
    std::lock_guard lock(cell_->mutex);
    return cell_->phase;
}

}  // namespace pelsar::stream
