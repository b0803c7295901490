// LINKS: the one link slot of each lease. The lock is held only for single map operations; a
// slot is released outside it, so joining an engine never blocks other link commands.
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include "base/log.h"
#include "base/thread.h"
#include "link/engine.h"
#include "links/links.h"
#include "links/slot.h"

namespace pelsar::links {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "link";
// Counted from just before the engine starts, so time spent in start_engine uses up part of it.
constexpr auto kStartWait = std::chrono::seconds(17);

// The mutex guards `slots`. The transparent comparator lets find and contains take a string_view
// without building a string.
struct Links {
    std::mutex mutex;
    std::map<std::string, LinkSlot, std::less<>> slots;
};

Links& links() {
    static Links registry;
    return registry;
}

// Hands ownership of the slot to the caller, whose copy releases the link when it is destroyed,
// after the lock is gone. Moving out leaves an empty Prepared behind, so the erase under the lock
// has nothing to stop or join.
std::optional<LinkSlot> take(std::string_view lease) {
    auto& registry = links();
    std::lock_guard lock(registry.mutex);
    const auto it = registry.slots.find(lease);
    if (it == registry.slots.end()) return std::nullopt;
    LinkSlot slot = std::move(it->second);
    registry.slots.erase(it);
    return slot;
}

void put(std::string_view lease, LinkSlot slot) {
    auto& registry = links();
    std::lock_guard lock(registry.mutex);
    // A concurrent command for the same lease loses its slot here, under the lock.
    registry.slots.insert_or_assign(std::string(lease), std::move(slot));
}

// Body of the log thread of a running link. It ends when the event channel closes, which is why
// release() stops the engine before it joins this thread.
void log_events(std::shared_ptr<link::LinkEvents> events, std::string lease, std::string host) {
    for (;;) {
        link::LinkEvent event;
        const auto got = events->receive(event, Clock::now() + std::chrono::hours(24));
        if (got == link::LinkEvents::Wait::Closed) return;
        // The 24 hours are no limit on the link; a timeout just starts another wait.
        if (got == link::LinkEvents::Wait::Timeout) continue;
        if (auto* l = std::get_if<link::LinkEvent::Log>(&event.value)) {
            log::info(kTarget, "{}", l->line);
        } else if (auto* t = std::get_if<link::LinkEvent::TargetUnreachable>(&event.value)) {
            log::emit(log::Level::Warn, kTarget, "makine yayıncıya bağlanamadı",
                      {log::field("lease", lease), log::field("port", t->port),
                       log::field("error", t->error)});
            // Stored under the loopback address, the key by which target_failed_since is asked.
            record_target_failure(host, Clock::now());
        } else if (auto* e = std::get_if<link::LinkEvent::Ended>(&event.value)) {
            // Does not leave the loop: events still queued are read until the channel reports
            // Closed.
            log::emit(log::Level::Warn, kTarget, "Link bitti",
                      {log::field("lease", lease),
                       log::field("reason", link::link_error_text(e->error))});
        }
    }
}

}  // namespace

tl::expected<link::Offer, std::string> prepare_link(std::string_view lease) {
    // The old link is fully released before a new endpoint is made. If preparation then fails, the
    // lease is left without a slot.
    close_link(lease);
    auto prepared =
        link::prepare_endpoint(link::default_link_config(link::IpAddress::v4(127, 0, 0, 1)));
    if (!prepared) return tl::unexpected(prepared.error());
    // Copied now because the next statement moves the prepared link away.
    link::Offer offer = prepared->offer();
    put(lease, LinkSlot(Prepared{std::make_unique<link::PreparedLink>(std::move(*prepared))}));
    return offer;
}

// Takes the prepared slot, starts the engine, leaves a Starting marker in the registry while it
// waits, then takes the marker back and stores a Running slot. Blocks the calling thread during
// the wait. On failure after the engine start was tried, the prepared link is used up and
// link_prepare must run again.
tl::expected<std::string, std::string> start_link(std::string_view lease, std::string_view machine,
                                                  const link::Offer& offer) {
    auto slot = take(lease);
    if (!slot) return tl::unexpected(std::string("Link hazırlanmadı"));
    if (std::holds_alternative<Starting>(slot->state)) {
        put(lease, std::move(*slot));  // the waiting start goes on undisturbed
        return tl::unexpected(std::string("Link hazırlanmadı"));
    }
    if (std::holds_alternative<Running>(slot->state)) {
        slot.reset();  // stops and joins the running link
        return tl::unexpected(std::string("Link zaten koşuyor; yeniden hazırlanmalı"));
    }
    // Moves the socket's owner out first, so the reset below drops an empty slot and leaves the
    // socket open.
    auto prepared = std::move(std::get<Prepared>(slot->state).link);
    slot.reset();
    const std::string host = link_host_for(machine);
    if (prepared->config.role.kind == link::LinkRole::Kind::Client)
        prepared->config.role.ip = *link::IpAddress::parse(host);
    const auto started = Clock::now();
    auto handle = link::start_engine(std::move(*prepared), offer);
    if (!handle) return tl::unexpected(handle.error());
    // The marker keeps the start reachable for link_close, close_all_links and link_prepare.
    put(lease, LinkSlot(Starting{handle->stop}));

    // One fixed deadline for the whole wait: log lines arriving in between do not extend it.
    const auto deadline = started + kStartWait;
    std::optional<std::string> failure;
    // Inside the switch, `continue` goes back to this condition, where a set `failure` ends the
    // loop, while `break` leaves the switch alone and goes on to the event.
    for (bool connected = false; !connected && !failure;) {
        link::LinkEvent event;
        switch (handle->events->receive(event, deadline)) {
            case link::LinkEvents::Wait::Timeout:
                failure = "bağlantı süresinde kurulmadı";
                continue;
            case link::LinkEvents::Wait::Closed:
                failure = "Link beklenmedik biçimde bitti";
                continue;
            case link::LinkEvents::Wait::Event:
                break;
        }
        if (auto* l = std::get_if<link::LinkEvent::Log>(&event.value)) {
            log::info(kTarget, "{}", l->line);
        } else if (auto* c = std::get_if<link::LinkEvent::Connected>(&event.value)) {
            log::emit(log::Level::Info, kTarget, "doğrudan yol",
                      {log::field("remote", c->remote.to_string()),
                       log::field(
                           "rtt_ms",
                           std::chrono::duration_cast<std::chrono::milliseconds>(c->rtt).count())});
            connected = true;
        } else if (auto* t = std::get_if<link::LinkEvent::TargetUnreachable>(&event.value)) {
            // An unreachable target does not end the wait; the link itself may still connect.
            log::emit(log::Level::Warn, kTarget, "yayıncıya bağlanılamadı",
                      {log::field("port", t->port), log::field("error", t->error)});
        } else if (auto* e = std::get_if<link::LinkEvent::Ended>(&event.value)) {
            failure = link::link_error_text(e->error);
        }
    }
    // Our marker, unless a close took it meanwhile (its flag is then set).
    auto marker = take(lease);
    // Comparing the stop flag's pointer tells this start's marker from one that a later start put
    // under the same lease.
    const bool ours = marker && std::holds_alternative<Starting>(marker->state) &&
                      std::get<Starting>(marker->state).stop == handle->stop;
    // The slot belongs to a newer command, so it goes back unchanged.
    if (marker && !ours) put(lease, std::move(*marker));
    // Destroying a Starting slot sets its stop flag. Swapping in a fresh flag keeps the marker's
    // end from stopping the engine that has just connected.
    if (marker && ours) std::get<Starting>(marker->state).stop = std::make_shared<link::LinkStop>();
    // A connection made after the marker was taken away still counts as closed.
    if (!failure && !ours) failure = "kapatıldı";
    if (failure) {
        log::emit(log::Level::Warn, kTarget, "Link kurulamadı",
                  {log::field("lease", lease), log::field("reason", *failure)});
        link::stop_link_handle(*handle);
        return tl::unexpected(*failure);
    }
    log::emit(log::Level::Info, kTarget, "Link kuruldu",
              {log::field("lease", lease),
               log::field("ms", std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                                      started)
                                    .count())});
    Running running{std::move(*handle), {}};
    try {
        // The thread outlives this call, so it gets its own strings instead of the `lease` view,
        // and its own reference to the events.
        running.log_thread = start_named_thread(
            "pelsar-link-log", [events = running.handle.events, lease = std::string(lease), host] {
                log_events(events, lease, host);
            });
    } catch (const std::system_error& e) {
        // The link is kept even without its log thread; release() checks joinable() and skips the
        // join.
        log::emit(log::Level::Warn, kTarget, "Link günlüğü başlatılamadı",
                  {log::field("error", e.what())});
    }
    put(lease, LinkSlot(std::move(running)));
    return host;
}

// Works on a slot in any state and does nothing when there is none. For a waiting start it sets
// the stop flag, and start_link then finds its marker gone and returns an error.
void close_link(std::string_view lease) {
    auto released = take(lease);  // released here, outside the lock
}

void close_all_links() {
    std::map<std::string, LinkSlot, std::less<>> released;
    {
        auto& registry = links();
        std::lock_guard lock(registry.mutex);
        // Swapping empties the registry in one step, so the slow joins below run without the lock.
        released.swap(registry.slots);
    }
    released.clear();  // one after another: each running link is stopped and joined
}

// A prepared link and a start still waiting count as well as a running one.
bool has_link(std::string_view lease) {
    auto& registry = links();
    std::lock_guard lock(registry.mutex);
    return registry.slots.contains(lease);
}

}  // namespace pelsar::links
