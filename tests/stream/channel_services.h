// The fake services with the program's own transfer side channel in place of its stand-in.
#pragma once

#include "fake_services.h"
#include "transfer/transfer.h"
#include "transfer_internal.h"

namespace pelsar::stream::testing {

// `transfer` is the test's own channel; it outlives the manager these services are given to.
class ChannelServices : public FakeServices {
  public:
    explicit ChannelServices(TransferCore& transfer) : transfer_(transfer) {}
    void transfer_reset() const override { transfer_.reset(); }
    StreamWorker transfer_channel(const std::string& host,
                                  const StreamTicket& stream) const override {
        return [&transfer = transfer_, host, stream] { transfer.run_channel(host, stream); };
    }

  private:
    TransferCore& transfer_;
};

}  // namespace pelsar::stream::testing
