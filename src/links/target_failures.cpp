// TARGET_FAILURES: when each running link last heard that its machine cannot reach a forwarded
// port. Entries are written by the links' log threads and read by the stream start.
#include <arpa/inet.h>
#include <map>
#include <mutex>

#include "links/links.h"

namespace pelsar::links {
namespace {

// An IPv4 or IPv6 literal in a comparable form; empty when `host` is neither.
std::string address_key(std::string_view host) {
    const std::string text(host);
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1)
        return std::string("4") + std::string(reinterpret_cast<char*>(bytes), 4);
    if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1)
        return std::string("6") + std::string(reinterpret_cast<char*>(bytes), 16);
    return {};
}

struct TargetFailures {
    std::mutex mutex;
    std::map<std::string, Instant> last;  // address key -> last report
};

TargetFailures& target_failures() {
    static TargetFailures failures;
    return failures;
}

}  // namespace

void record_target_failure(std::string_view host, Instant at) {
    const std::string key = address_key(host);
    if (key.empty()) return;
    auto& failures = target_failures();
    std::lock_guard lock(failures.mutex);
    failures.last[key] = at;
}

bool target_failed_since(std::string_view host, Instant since) {
    const std::string key = address_key(host);
    if (key.empty()) return false;
    auto& failures = target_failures();
    std::lock_guard lock(failures.mutex);
    const auto it = failures.last.find(key);
    return it != failures.last.end() && it->second >= since;
}

}  // namespace pelsar::links
