// LINKS: the one link slot of each lease. The lock is held only for single map operations; a
// slot is released outside it, so closing a link never blocks other link commands.
#include <map>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "links/links.h"

namespace pelsar::links {
namespace {

constexpr std::string_view kTarget = "link";

// A prepared link owns its UDP socket; releasing the slot closes it.
using LinkSlot = std::unique_ptr<link::PreparedLink>;

struct Links {
    std::mutex mutex;
    std::map<std::string, LinkSlot, std::less<>> slots;
};

Links& links() {
    static Links registry;
    return registry;
}

}  // namespace

tl::expected<link::Offer, std::string> prepare_link(std::string_view lease) {
    close_link(lease);
    auto prepared =
        link::prepare_endpoint(link::default_link_config(link::IpAddress::v4(127, 0, 0, 1)));
    if (!prepared) return tl::unexpected(prepared.error());
    for (const auto& line : prepared->log_lines) log::info(kTarget, "{}", line);
    link::Offer offer = prepared->offer();
    auto slot = std::make_unique<link::PreparedLink>(std::move(*prepared));
    auto& registry = links();
    std::lock_guard lock(registry.mutex);
    // A concurrent preparation of the same lease loses its slot here, under the lock.
    registry.slots.insert_or_assign(std::string(lease), std::move(slot));
    return offer;
}

void close_link(std::string_view lease) {
    LinkSlot released;
    {
        auto& registry = links();
        std::lock_guard lock(registry.mutex);
        const auto it = registry.slots.find(lease);
        if (it == registry.slots.end()) return;
        released = std::move(it->second);
        registry.slots.erase(it);
    }
}

void close_all_links() {
    std::map<std::string, LinkSlot, std::less<>> released;
    {
        auto& registry = links();
        std::lock_guard lock(registry.mutex);
        released.swap(registry.slots);
    }
    released.clear();
}

bool has_link(std::string_view lease) {
    auto& registry = links();
    std::lock_guard lock(registry.mutex);
    return registry.slots.contains(lease);
}

}  // namespace pelsar::links
