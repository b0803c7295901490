// The stream manager's services of this area: the transfer side channel's reset and thread.
#include "app/stream_services.h"
#include "stream/transfer.h"

namespace pelsar::app {

void fill_transfer_services(stream::StreamServices& services, const shell::App&) {
    services.transfer_reset = stream::transfer_reset;
    services.start_transfer_thread = [](const std::string& host, std::uint64_t generation) {
        return stream::start_transfer_channel(host, generation);
    };
}

}  // namespace pelsar::app
