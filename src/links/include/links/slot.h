// The one link slot of a lease in the registry: a prepared link, a start waiting for its
// connection, or a running link with its log thread.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <variant>

#include "link/engine.h"
#include "link/prepare.h"

namespace pelsar::links {

// Between link_prepare and link_start: owns the bound UDP socket.
struct Prepared {
    std::unique_ptr<link::PreparedLink> link;
};
// A start waiting for its connection; setting the flag ends that engine with Closed.
struct Starting {
    std::shared_ptr<link::LinkStop> stop;
};
// A started link: the engine thread and the thread that logs its events.
struct Running {
    link::LinkHandle handle;
    std::thread log_thread;
};

// Releasing a slot, by its end or by overwriting it, releases what it holds completely: a
// prepared link's socket closes, a waiting start is told to stop, and a running link is stopped
// and both its threads joined.
struct LinkSlot {
    std::variant<Prepared, Starting, Running> state;
    LinkSlot(std::variant<Prepared, Starting, Running> s) : state(std::move(s)) {}
    LinkSlot(LinkSlot&& other) noexcept : state(std::move(other.state)) {
        other.state = Prepared{};
    }
    LinkSlot& operator=(LinkSlot&& other) noexcept {
        if (this != &other) {
            release();
            state = std::move(other.state);
            other.state = Prepared{};
        }
        return *this;
    }
    ~LinkSlot() { release(); }
    void release() {
        if (auto* s = std::get_if<Starting>(&state); s && s->stop) s->stop->store(true);
        if (auto* r = std::get_if<Running>(&state)) {
            link::stop_link_handle(r->handle);
            if (r->log_thread.joinable()) r->log_thread.join();  // the channel has closed
        }
        state = Prepared{};
    }
};

}  // namespace pelsar::links
