#include "link/udp_flows.h"

namespace pelsar::link {

std::optional<std::uint16_t> UdpFlows::open(std::uint16_t port, const SocketAddress& sender,
                                            Instant now) {
    if (const auto known = ids_.find({port, sender}); known != ids_.end()) {
        flows_[{port, known->second}].last = now;
        return known->second;
    }
    // The search goes round from where the last one stopped, so an id that was just given up
    // comes back only after every other free one: a reply still under way for the old flow
    // finds no new sender behind it.
    std::uint16_t& next = next_id_[port];
    for (std::uint32_t tried = 0; tried < 65536; ++tried) {
        const std::uint16_t id = next++;
        if (flows_.contains({port, id})) continue;
        flows_.emplace(Key{port, id}, Flow{sender, now});
        ids_.emplace(std::pair{port, sender}, id);
        return id;
    }
    return std::nullopt;
}

const SocketAddress* UdpFlows::sender(const Key& flow) const {
    const auto it = flows_.find(flow);
    return it == flows_.end() || !it->second.sender ? nullptr : &*it->second.sender;
}

void UdpFlows::touch(const Key& flow, Instant now) {
    flows_[flow].last = now;
}

std::optional<Instant> UdpFlows::timeout() const {
    // A sweep a quarter of the idle time after the last: a flow goes at most that late.
    if (flows_.empty()) return std::nullopt;
    return checked_ + kUdpFlowIdle / 4;
}

std::vector<UdpFlows::Key> UdpFlows::expire(Instant now) {
    std::vector<Key> gone;
    checked_ = now;
    for (auto it = flows_.begin(); it != flows_.end();) {
        if (now - it->second.last < kUdpFlowIdle) {
            ++it;
            continue;
        }
        if (it->second.sender) ids_.erase({it->first.first, *it->second.sender});
        gone.push_back(it->first);
        it = flows_.erase(it);
    }
    return gone;
}

}  // namespace pelsar::link
