// Which log events become client reports, and how a repeated error is counted on the report
// already queued instead of filling the queue.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/report_queue.h"
#include "base/log.h"

namespace pelsar::account {

// Turns WARN and ERROR events into reports. Stateless; runs on whatever thread logs and never
// re-enters the queue from a thread that holds its lock or is already queuing.
class ReportLayer final : public log::Layer {
  public:
    void on_event(const log::Event& event) override;
};

// The layer the logging set-up installs.
std::shared_ptr<log::Layer> make_report_layer();

// None, "panic" or "error".
std::optional<std::string_view> classify_log_event(bool is_error, std::string_view target,
                                                   std::string_view text);

// True when `fresh` was counted on an earlier "error" entry of `queue` (changed in place).
bool merge_repeated_report(std::vector<QueuedReport>& queue, const QueuedReport& fresh);

// Every maximal run of ASCII digits becomes one "#".
std::string message_signature(std::string_view text);

}  // namespace pelsar::account
