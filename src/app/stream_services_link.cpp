// The stream manager's services of this area: the link's record of a machine that cannot reach its
// streaming software.
#include "app/stream_services.h"
#include "links/links.h"

namespace pelsar::app {

bool ProgramStreamServices::target_failed_since(const std::string& host,
                                                std::chrono::steady_clock::time_point since) const {
    return links::target_failed_since(host, since);
}

}  // namespace pelsar::app
