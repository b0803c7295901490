/*
 * Finds a working UDP path to a peer by sending STUN checks over candidate pairs and selecting one
 * that answered. It opens no socket and reads no clock: the caller passes in messages and the
 * time, then collects packets, events and the next wake-up through the poll methods. States do not
 * move until handle_timeout() has run once, and checks also need the remote credentials. A pair
 * normally goes from Frozen or Waiting through InProgress to Succeeded or Failed. Pairs and
 * candidates are referred to by index, which holds because neither list is shortened or reordered
 * here; add_pair() may replace an untried pair in place.
 */
#include "link/ice_agent.h"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <algorithm>

namespace pelsar::link {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPace{50};       // Ta: one new check every 50 ms
constexpr milliseconds kFirstRto{200};  // first retransmission wait, doubled each time
constexpr milliseconds kMaxRto{1600};
// With the waits above, the sends fall at 0, 200, 600, 1400, 3000, 4600 and 6200 ms, and the pair
// fails at about 7800 ms.
constexpr int kMaxTransmissions = 7;
constexpr milliseconds kNominationWait{300};  // regular nomination: wait for better pairs
constexpr std::size_t kMaxPairs = 100;
constexpr std::uint16_t kLocalPreference = 65535;

std::uint64_t random_u64() {
    std::uint64_t v = 0;
    gnutls_rnd(GNUTLS_RND_NONCE, &v, sizeof v);
    return v;
}

std::string random_text(std::size_t n) {
    static constexpr std::string_view alphabet =
        "abcdefghijklmnopqrstuvxyzABCDEFGHIJKLMNOPQRSTUVXYZ0123456789";  // 60, no w or W
    std::string out;
    while (out.size() < n) {
        std::uint8_t bytes[32];
        gnutls_rnd(GNUTLS_RND_RANDOM, bytes, sizeof bytes);
        for (std::uint8_t b : bytes) {
            // 240 is 4 times 60, so each character is hit by exactly four byte values. Keeping 240
            // to 255 would give the first 16 characters a fifth.
            if (b < 240 && out.size() < n) out.push_back(alphabet[b % 60]);  // unbiased
        }
    }
    return out;
}

}  // namespace

std::string_view ice_state_name(IceState state) {
    switch (state) {
        case IceState::New:
            return "New";
        case IceState::Checking:
            return "Checking";
        case IceState::Connected:
            return "Connected";
        case IceState::Completed:
            return "Completed";
        case IceState::Disconnected:
            return "Disconnected";
    }
    return "New";
}

IceCredentials random_ice_credentials() {
    // With 60 possible characters, the 22 of the password carry just under 130 bits.
    return IceCredentials{random_text(16), random_text(22)};
}

IceAgent::IceAgent(bool controlling, IceCredentials local)
    : controlling_(controlling), local_(std::move(local)), tie_breaker_(random_u64()) {}

// Accepts host and server-reflexive candidates, fills in a missing foundation or priority, and
// refuses an address already listed. Nothing is stored when an error is returned.
tl::expected<void, std::string> IceAgent::add_local_candidate(Candidate c) {
    if (c.type == CandidateType::Relay || c.type == CandidateType::PeerReflexive)
        return tl::unexpected(std::string("yerel aday yalnız host ya da srflx olabilir"));
    if (c.type == CandidateType::ServerReflexive && !c.related)
        return tl::unexpected(std::string("srflx adayının tabanı yok"));
    if (c.address.port == 0) return tl::unexpected(std::string("aday portu 0"));
    const bool unspecified = std::all_of(c.address.ip.bytes.begin(),
                                         c.address.ip.bytes.begin() + (c.address.ip.v6 ? 16 : 4),
                                         [](std::uint8_t b) { return b == 0; });
    if (unspecified) return tl::unexpected(std::string("aday adresi belirsiz"));
    if (c.foundation.empty()) {
        // The key is the type and the base's IP without the port, so candidates of one type on one
        // address share a foundation and their pairs are thawed together. A reflexive candidate
        // uses its related address, the base it was learnt from. The result is a decimal number of
        // at most nine digits.
        const std::string key = fmt::format("{}|{}", candidate_type_name(c.type),
                                            (c.related ? c.related->ip : c.address.ip).to_string());
        std::uint8_t h[32];
        gnutls_hash_fast(GNUTLS_DIG_SHA256, key.data(), key.size(), h);
        c.foundation = std::to_string((std::uint32_t(h[0]) << 24 | std::uint32_t(h[1]) << 16 |
                                       std::uint32_t(h[2]) << 8 | h[3]) %
                                      1000000000u);
    }
    // Zero stands for "not given"; a priority set by the caller is kept.
    if (c.priority == 0) c.priority = candidate_priority(c.type, kLocalPreference, c.component);
    for (const auto& existing : local_candidates_)
        if (existing.address == c.address) return tl::unexpected(std::string("aday zaten var"));
    local_candidates_.push_back(std::move(c));
    // Only host candidates form pairs. A reflexive one leaves from the same socket, so its pairs
    // would repeat the same checks; it is listed so that handle_response() recognises the address
    // when a peer reports it.
    if (local_candidates_.back().type == CandidateType::Host) {
        const std::size_t li = local_candidates_.size() - 1;
        for (std::size_t ri = 0; ri < remote_candidates_.size(); ++ri) add_pair(li, ri);
    }
    return {};
}

void IceAgent::set_remote_credentials(std::string ufrag, std::string pass) {
    remote_ = IceCredentials{std::move(ufrag), std::move(pass)};
    update_state();
}

void IceAgent::add_remote_candidate(Candidate c) {
    if (c.type == CandidateType::Relay || c.component != 1) return;
    // An address first met through a peer's check is already listed as peer-reflexive; when it is
    // then announced, the earlier entry and its priority stay.
    for (const auto& existing : remote_candidates_)
        if (existing.address == c.address) return;
    remote_candidates_.push_back(std::move(c));
    const std::size_t ri = remote_candidates_.size() - 1;
    // Without a host candidate of the same IP family no pair is made yet. The candidate stays
    // listed, and a host candidate added later is paired with it.
    if (auto li = local_base_for(remote_candidates_[ri].address.ip)) add_pair(*li, ri);
    update_state();
}

std::optional<std::size_t> IceAgent::local_base_for(const IpAddress& ip) const {
    // Every check leaves from the one socket, so reflexive candidates share the host's base.
    for (std::size_t i = 0; i < local_candidates_.size(); ++i) {
        const auto& c = local_candidates_[i];
        if (c.type == CandidateType::Host && c.address.ip.v6 == ip.v6) return i;
    }
    return std::nullopt;
}

// The controlling side's priority is taken as g on both ends, so both compute the same number.
// With 100 at the controlling side and 50 at the other, each gets 50 * 2^32 + 200 + 1; if the
// roles were swapped, the final 1 would drop out.
std::uint64_t IceAgent::pair_priority(const Candidate& local, const Candidate& remote) const {
    const std::uint64_t g = controlling_ ? local.priority : remote.priority;
    const std::uint64_t d = controlling_ ? remote.priority : local.priority;
    return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

std::string IceAgent::foundation_of(const Pair& p) const {
    return local_candidates_[p.local].foundation + ":" + remote_candidates_[p.remote].foundation;
}

std::optional<std::size_t> IceAgent::find_pair(std::size_t local, std::size_t remote) const {
    for (std::size_t i = 0; i < pairs_.size(); ++i)
        if (pairs_[i].local == local && pairs_[i].remote == remote) return i;
    return std::nullopt;
}

// Adding an existing pair changes nothing. A full list may refuse the new pair, so callers that
// need it must look it up afterwards.
void IceAgent::add_pair(std::size_t local, std::size_t remote) {
    if (find_pair(local, remote)) return;
    Pair p;
    p.local = local;
    p.remote = remote;
    p.priority = pair_priority(local_candidates_[local], remote_candidates_[remote]);
    // One pair per foundation starts waiting; the others wait frozen for its result.
    const std::string foundation = foundation_of(p);
    // A failed sibling does not hold the new pair back; one that is waiting, running or has
    // succeeded does. Frozen pairs are still tried by handle_timeout() once nothing is waiting.
    const bool sibling = std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& q) {
        return foundation_of(q) == foundation && q.state != PairState::Failed;
    });
    p.state = sibling ? PairState::Frozen : PairState::Waiting;
    if (pairs_.size() < kMaxPairs) {
        pairs_.push_back(std::move(p));
        return;
    }
    // A full list gives up its lowest untried pair for a better one.
    std::optional<std::size_t> lowest;
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
        const auto s = pairs_[i].state;
        // Pairs in progress or finished are never replaced, because in_flight_ and selected_ may
        // point at their slots.
        if ((s == PairState::Frozen || s == PairState::Waiting) &&
            (!lowest || pairs_[i].priority < pairs_[*lowest].priority))
            lowest = i;
    }
    if (!lowest || pairs_[*lowest].priority >= p.priority) return;
    // The slot is about to hold another pair, so a triggered check queued for the old one must not
    // fire for the new one.
    std::erase(triggered_, *lowest);
    pairs_[*lowest] = std::move(p);
}

// Does what is due by `now`: resends or fails running checks, starts at most one new check, then
// considers nomination. Starting one per 50 ms means ten pairs need about 450 ms until the last
// has been tried.
void IceAgent::handle_timeout(Instant now) {
    if (!started_) {
        started_ = true;
        next_check_ = now;
    }
    // Retransmissions, and pairs whose last try went unanswered.
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
        auto& p = pairs_[i];
        if (p.state != PairState::InProgress || p.retransmit_at > now) continue;
        if (p.transmissions >= kMaxTransmissions) {
            p.state = PairState::Failed;
            in_flight_.erase(p.transaction);
            // The nomination check itself went unanswered; clearing this lets maybe_nominate()
            // below choose another succeeded pair.
            if (p.use_candidate) nominating_ = false;
            continue;
        }
        // The stored bytes are sent again unchanged, so an answer to any of the copies matches the
        // same transaction.
        transmits_.push_back(Transmit{p.request, remote_candidates_[p.remote].address});
        ++p.transmissions;
        p.rto = std::min(p.rto * 2, kMaxRto);
        p.retransmit_at = now + p.rto;
    }
    if (remote_ && next_check_ && *next_check_ <= now) {
        std::optional<std::size_t> next;
        while (!triggered_.empty() && !next) {
            const std::size_t i = triggered_.front();
            triggered_.pop_front();
            // A pair whose check started after it was queued is skipped, so its running
            // transaction is not replaced.
            if (pairs_[i].state != PairState::InProgress) next = i;
        }
        // After a nomination only triggered checks go out.
        if (!next && state_ != IceState::Completed) {
            for (std::size_t i = 0; i < pairs_.size(); ++i)
                if (pairs_[i].state == PairState::Waiting &&
                    (!next || pairs_[i].priority > pairs_[*next].priority))
                    next = i;
            // Frozen pairs come last: a success with their foundation would have moved them to
            // Waiting already.
            if (!next) {
                for (std::size_t i = 0; i < pairs_.size(); ++i)
                    if (pairs_[i].state == PairState::Frozen &&
                        (!next || pairs_[i].priority > pairs_[*next].priority))
                        next = i;
            }
        }
        if (next) {
            send_check(*next, now);
            next_check_ = now + kPace;
        } else {
            next_check_.reset();
        }
    }
    maybe_nominate(now);
    update_state();
}

// The earliest moment handle_timeout() has work to do, or nothing when no timer is running. The
// result changes after messages and new candidates, so the caller must ask again each time.
std::optional<Instant> IceAgent::poll_timeout() const {
    std::optional<Instant> at;
    const auto earliest = [&](Instant t) {
        if (!at || t < *at) at = t;
    };
    for (const auto& p : pairs_)
        if (p.state == PairState::InProgress) earliest(p.retransmit_at);
    if (!started_) return at;
    const bool more = !triggered_.empty() ||
                      (state_ != IceState::Completed &&
                       std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) {
                           return p.state == PairState::Waiting || p.state == PairState::Frozen;
                       }));
    if (remote_ && more) earliest(next_check_.value_or(Instant{}));
    if (nominate_by_ && !selected_ && !nominating_) earliest(*nominate_by_);
    return at;
}

std::optional<Transmit> IceAgent::poll_transmit() {
    if (transmits_.empty()) return std::nullopt;
    Transmit t = std::move(transmits_.front());
    transmits_.pop_front();
    return t;
}

std::optional<IceEvent> IceAgent::poll_event() {
    if (events_.empty()) return std::nullopt;
    IceEvent e = events_.front();
    events_.pop_front();
    return e;
}

// Starts a fresh check on a pair and makes it InProgress. The remote credentials must be set,
// since the user name and the signature use them.
void IceAgent::send_check(std::size_t i, Instant now) {
    auto& p = pairs_[i];
    // Forgetting the previous transaction means a late answer to it is no longer accepted.
    in_flight_.erase(p.transaction);
    p.transaction = stun::random_transaction();
    // USE-CANDIDATE goes out from the controlling side alone: on all checks when aggressive,
    // otherwise on a pair already nominated or the one maybe_nominate() has just chosen.
    p.use_candidate =
        controlling_ && (nomination_ == Nomination::Aggressive || p.nominated ||
                         (nominating_ && selected_ == std::nullopt && p.nominate_on_success));
    stun::Writer w(stun::kBindingRequest, p.transaction);
    // The receiver's fragment comes first: accepts() on the other side looks for its own fragment
    // before the colon.
    w.add_text(stun::kUsername, remote_->ufrag + ":" + local_.ufrag);
    // This is the priority the peer should give our address if it has never heard of it;
    // handle_request() reads the same attribute for that case.
    w.add_u32(stun::kPriority, candidate_priority(CandidateType::PeerReflexive, kLocalPreference,
                                                  local_candidates_[p.local].component));
    w.add_u64(controlling_ ? stun::kIceControlling : stun::kIceControlled, tie_breaker_);
    if (p.use_candidate) w.add_flag(stun::kUseCandidate);
    p.request = w.finish(remote_->pass, true);
    // Kept for a later 487 answer, to tell whether our role has changed since this check was sent.
    p.sent_controlling = controlling_;
    p.state = PairState::InProgress;
    p.transmissions = 1;
    p.rto = kFirstRto;
    p.retransmit_at = now + p.rto;
    in_flight_[p.transaction] = i;
    transmits_.push_back(Transmit{p.request, remote_candidates_[p.remote].address});
}

// A request must name our fragment and be signed with our password; a response must answer a check
// still in flight and be signed with the peer's. Anything else is dropped without a reply.
// Requests can therefore be accepted before the remote credentials arrive, while responses cannot.
bool IceAgent::accepts(const stun::Message& m) const {
    if (!m.fingerprint_ok()) return false;
    if (m.type == stun::kBindingRequest) {
        const auto user = m.username();
        return user && user->starts_with(local_.ufrag + ":") && m.integrity_ok(local_.pass);
    }
    if (m.type == stun::kBindingSuccess || m.type == stun::kBindingError)
        return remote_ && in_flight_.contains(m.transaction) && m.integrity_ok(remote_->pass);
    return false;
}

void IceAgent::handle_message(const stun::Message& m, const SocketAddress& source,
                              const SocketAddress&, Instant now) {
    if (!accepts(m)) return;
    if (m.type == stun::kBindingRequest) {
        handle_request(m, source, now);
    } else {
        handle_response(m, source, now);
    }
    update_state();
}

void IceAgent::respond(const stun::Message& request, const SocketAddress& source) {
    stun::Writer w(stun::kBindingSuccess, request.transaction);
    // The address the request came from, as seen here; this is how the peer learns its own address
    // behind a NAT.
    w.add_xor_address(stun::kXorMappedAddress, source);
    transmits_.push_back(Transmit{w.finish(local_.pass, true), source});
}

void IceAgent::respond_error(const stun::Message& request, const SocketAddress& source, int code,
                             std::string_view reason, const std::vector<std::uint16_t>& unknown) {
    stun::Writer w(stun::kBindingError, request.transaction);
    w.add_error(code, reason);
    if (!unknown.empty()) {
        std::vector<std::uint8_t> list;
        // Each attribute type is written as two bytes, high byte first: 0x0024 becomes 00 24.
        for (auto t : unknown) {
            list.push_back(static_cast<std::uint8_t>(t >> 8));
            list.push_back(static_cast<std::uint8_t>(t));
        }
        w.add(stun::kUnknownAttributes, list);
    }
    transmits_.push_back(Transmit{w.finish(local_.pass, true), source});
}

// Pair priorities depend on who controls, so they are all recomputed. A nomination begun in the
// old role and its waiting time are dropped.
void IceAgent::switch_role() {
    controlling_ = !controlling_;
    for (auto& p : pairs_)
        p.priority = pair_priority(local_candidates_[p.local], remote_candidates_[p.remote]);
    nominating_ = false;
    nominate_by_.reset();
}

// Queues a check ahead of the ordinary ones after the peer's own check arrived. A running or
// succeeded pair needs none; a failed one gets another try.
void IceAgent::trigger(std::size_t i) {
    auto& p = pairs_[i];
    if (p.state == PairState::InProgress || p.state == PairState::Succeeded) return;
    p.state = PairState::Waiting;
    if (std::find(triggered_.begin(), triggered_.end(), i) == triggered_.end())
        triggered_.push_back(i);
    // The default time lies in the past, so the next handle_timeout() call sends without waiting
    // for the pace.
    if (started_ && !next_check_) next_check_ = Instant{};
}

// Settles a role conflict first, then answers, then makes sure a pair exists for the sender and
// checks it in the other direction.
void IceAgent::handle_request(const stun::Message& m, const SocketAddress& source, Instant) {
    if (const auto unknown = m.unknown_required(); !unknown.empty()) {
        respond_error(m, source, 420, "Unknown Attribute", unknown);
        return;
    }
    const auto controlling_tb = m.tie_breaker(stun::kIceControlling);
    const auto controlled_tb = m.tie_breaker(stun::kIceControlled);
    // Both sides claim the same role, and the larger tie-breaker ends up controlling. If both
    // control with 9 here and 5 there, we answer 487 and the peer switches; with 5 here and 9
    // there, we switch and go on to answer the request.
    if (controlling_ && controlling_tb) {
        if (tie_breaker_ >= *controlling_tb) {
            respond_error(m, source, 487, "Role Conflict");
            return;
        }
        switch_role();
    } else if (!controlling_ && controlled_tb) {
        if (tie_breaker_ >= *controlled_tb) {
            switch_role();
        } else {
            respond_error(m, source, 487, "Role Conflict");
            return;
        }
    }
    respond(m, source);

    // A source we were not told of is a peer-reflexive candidate of the peer.
    std::optional<std::size_t> ri;
    for (std::size_t i = 0; i < remote_candidates_.size(); ++i)
        if (remote_candidates_[i].address == source) ri = i;
    if (!ri) {
        Candidate c;
        // The counter is shared by local and remote finds, so no two addresses discovered here get
        // the same foundation.
        c.foundation = fmt::format("prflx{}", ++prflx_count_);
        c.priority = m.priority().value_or(
            candidate_priority(CandidateType::PeerReflexive, kLocalPreference));
        c.address = source;
        c.type = CandidateType::PeerReflexive;
        remote_candidates_.push_back(std::move(c));
        ri = remote_candidates_.size() - 1;
    }
    const auto li = local_base_for(source.ip);
    if (!li) return;
    add_pair(*li, *ri);
    const auto pi = find_pair(*li, *ri);
    // The pair is absent when the list was full and held nothing of lower priority to give up. The
    // request has been answered all the same.
    if (!pi) return;
    auto& p = pairs_[*pi];
    const bool nominated_by_peer = !controlling_ && m.has(stun::kUseCandidate);
    // The path is already proven in our direction, so a nomination takes effect at once. Otherwise
    // it is remembered and applied when our own check succeeds.
    if (p.state == PairState::Succeeded) {
        if (nominated_by_peer) nominate(*pi);
        return;
    }
    if (nominated_by_peer) p.nominate_on_success = true;
    trigger(*pi);
}

void IceAgent::handle_response(const stun::Message& m, const SocketAddress& source, Instant now) {
    // The lookup cannot miss: accepts() lets a response through only if its transaction is in
    // flight.
    const auto it = in_flight_.find(m.transaction);
    const std::size_t i = it->second;
    in_flight_.erase(it);
    auto& p = pairs_[i];
    if (p.state != PairState::InProgress) return;
    // An answer from another address than the one asked does not prove this pair's path.
    if (source != remote_candidates_[p.remote].address) {  // not symmetric
        p.state = PairState::Failed;
        if (p.use_candidate) nominating_ = false;
        return;
    }
    if (m.type == stun::kBindingError) {
        if (m.error_code() == 487) {
            // The peer keeps its role; take the other one and ask again.
            if (p.sent_controlling == controlling_) switch_role();
            p.state = PairState::Waiting;
            // Goes to the front and is due at once, so the repeated check carries the new role
            // without waiting behind others.
            triggered_.push_front(i);
            next_check_ = now;
        } else {
            p.state = PairState::Failed;
            if (p.use_candidate) nominating_ = false;
        }
        return;
    }
    const auto mapped = m.xor_mapped_address();
    if (!mapped) {
        p.state = PairState::Failed;
        return;
    }
    // What the peer saw may be a new, peer-reflexive address of ours.
    std::optional<std::size_t> local;
    for (std::size_t j = 0; j < local_candidates_.size(); ++j)
        if (local_candidates_[j].address == *mapped) local = j;
    if (!local) {
        Candidate c;
        c.foundation = fmt::format("prflx{}", ++prflx_count_);
        c.priority = candidate_priority(CandidateType::PeerReflexive, kLocalPreference);
        c.address = *mapped;
        c.type = CandidateType::PeerReflexive;
        // The base is the host candidate the check left from. The new candidate is not paired,
        // since its checks would leave from that same socket.
        c.related = local_candidates_[p.local].address;
        local_candidates_.push_back(std::move(c));
        local = local_candidates_.size() - 1;
    }
    p.state = PairState::Succeeded;
    // Also marks the pair as having worked: it stays set while the pair is checked again for
    // nomination, so the state remains Connected meanwhile.
    p.valid_local = local;
    const std::string foundation = foundation_of(p);
    // One success suggests the same kind of path works elsewhere, so pairs with this foundation
    // may now be tried ahead of other frozen ones.
    for (auto& q : pairs_)
        if (q.state == PairState::Frozen && foundation_of(q) == foundation)
            q.state = PairState::Waiting;
    // Counted from the first success; later ones do not extend the wait.
    if (!nominate_by_) nominate_by_ = now + kNominationWait;
    if (controlling_ && p.use_candidate) {
        nominating_ = false;
        nominate(i);
    } else if (!controlling_ && p.nominate_on_success) {
        // The peer had nominated this pair before our own check was through.
        nominate(i);
    }
    maybe_nominate(now);
}

void IceAgent::nominate(std::size_t i) {
    auto& p = pairs_[i];
    p.nominated = true;
    // The highest nominated pair carries the data; aggressive nomination may raise it.
    if (selected_ && pairs_[*selected_].priority >= p.priority) return;
    selected_ = i;
    // Reports the address the peer saw when it is known, otherwise the host candidate's. The state
    // in the event is the one before update_state() moves to Completed.
    const auto& local = local_candidates_[p.valid_local.value_or(p.local)];
    events_.push_back(IceEvent{IceEvent::Kind::PairNominated, state_, local.address,
                               remote_candidates_[p.remote].address});
}

// Regular nomination by the controlling side: takes the best succeeded pair, one attempt at a
// time, and stops once a pair is selected.
void IceAgent::maybe_nominate(Instant now) {
    if (!controlling_ || nomination_ == Nomination::Aggressive || selected_ || nominating_) return;
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < pairs_.size(); ++i)
        if (pairs_[i].state == PairState::Succeeded &&
            (!best || pairs_[i].priority > pairs_[*best].priority))
            best = i;
    if (!best) return;
    const bool better_pending = std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& q) {
        return q.priority > pairs_[*best].priority &&
               (q.state == PairState::Frozen || q.state == PairState::Waiting ||
                q.state == PairState::InProgress);
    });
    // Hold back only while a better pair could still succeed. If a pair succeeds at 100 ms with a
    // better one unfinished, the choice waits until 400 ms at the latest; with none better pending
    // it is made at once.
    if (better_pending && nominate_by_ && now < *nominate_by_) return;
    // Regular nomination: check the chosen pair once more, now with USE-CANDIDATE.
    nominating_ = true;
    pairs_[*best].nominate_on_success = true;
    // No longer counted as succeeded until the answer arrives. If this check fails, the next best
    // succeeded pair can be chosen.
    pairs_[*best].state = PairState::Waiting;
    triggered_.push_front(*best);
    send_check(triggered_.front(), now);
    triggered_.pop_front();
}

bool IceAgent::has_pending_pair() const {
    return !triggered_.empty() || std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) {
        // A pair that has ever worked counts too, even if a later check on it failed.
        return p.state == PairState::Frozen || p.state == PairState::Waiting ||
               p.state == PairState::InProgress || p.valid_local.has_value();
    });
}

// Derives the state from the pairs instead of tracking each change, so it has to run after
// anything that alters them. Disconnected is not final: a new pair brings back Checking.
void IceAgent::update_state() {
    if (!started_) return;
    IceState next = IceState::Checking;
    if (selected_) {
        next = IceState::Completed;
    } else if (std::any_of(pairs_.begin(), pairs_.end(),
                           [](const Pair& p) { return p.valid_local.has_value(); })) {
        next = IceState::Connected;
    } else if (remote_ && !has_pending_pair()) {
        next = IceState::Disconnected;
    }
    set_state(next);
}

void IceAgent::set_state(IceState state) {
    // Calls without a change are frequent and must not produce events.
    if (state == state_) return;
    state_ = state;
    events_.push_back(IceEvent{IceEvent::Kind::StateChanged, state, {}, {}});
}

}  // namespace pelsar::link
