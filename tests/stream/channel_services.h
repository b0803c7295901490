// The fake services with the program's own transfer side channel in place of its stand-in.
#pragma once

#include "fake_services.h"
#include "transfer/transfer.h"

namespace pelsar::stream::testing {

class ChannelServices : public FakeServices {
  public:
    void transfer_reset() const override { stream::transfer_reset(); }
    StreamWorker transfer_channel(const std::string& host,
                                  const StreamTicket& stream) const override {
        return [host, stream] { run_transfer_channel(host, stream); };
    }
};

}  // namespace pelsar::stream::testing
