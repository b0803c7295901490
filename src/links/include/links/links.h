// The link module of the application: the per-lease registry behind `link_prepare`,
// `link_start` and `link_close`, the machine's loopback address, and the record of machines
// that reported they cannot reach their streaming software.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "link/offer.h"
#include "link/prepare.h"

namespace pelsar::links {

using Instant = std::chrono::steady_clock::time_point;

// True when the link whose loopback address is `host` handled a "target unreachable" report at
// or after `since`. A host that is no IP literal, or one without such a report, answers false.
// Safe from any thread.
bool target_failed_since(std::string_view host, Instant since);

// Notes that the link at loopback address `host` reported an unreachable target now.
void record_target_failure(std::string_view host, Instant at);

// Body of `link_prepare`: closes the lease's link, prepares a new local endpoint and keeps it
// for the start; the local offer, or the preparation's error text unchanged.
tl::expected<link::Offer, std::string> prepare_link(std::string_view lease);

// Body of `link_start`: starts the engine on the prepared link against the machine's offer and
// waits up to 17 s for the direct connection; the loopback address that stands for the machine.
tl::expected<std::string, std::string> start_link(std::string_view lease, std::string_view machine,
                                                  const link::Offer& offer);

// Body of `link_close`: forgets the lease's link, prepared or running; never fails.
void close_link(std::string_view lease);

// Stops every link and waits for their threads; harmless when there is none.
void close_all_links();

// Whether the lease holds a link slot.
bool has_link(std::string_view lease);

// The loopback address 127.a.b.c that stands for machine `machine_id` (dotted decimal).
std::string link_host_for(std::string_view machine_id);

}  // namespace pelsar::links
