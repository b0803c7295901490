/*
 * Builds the log bundle of a report: session text from the given source, scrubbed of private text
 * and paired with the install id.
 */
#include "account/log_bundle.h"

#include <algorithm>

#include "account/install_id.h"
#include "account/scrubber.h"

namespace pelsar::account {

json::Ordered to_json(const LogBundle& bundle) {
    json::Ordered o = json::Ordered::object();
    o["installId"] = bundle.install_id;
    o["platform"] = bundle.platform;
    o["content"] = bundle.content;
    return o;
}

LogBundle build_log_bundle(const LogSource& logs) {
    std::string text = logs.session_text ? logs.session_text(kLogBundleLimit) : std::string();
    // NUL bytes go before scrubbing, so none reaches the content.
    std::erase(text, '\0');
    LogBundle bundle;
    bundle.content = scrub_private_text(text);
    bundle.install_id = load_install_id();
    return bundle;
}

}  // namespace pelsar::account
