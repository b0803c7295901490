// Reaching a host and trusting it: the port probe that waits for the host's streaming software,
// the host client built with this client's identity and the stored pairing, PIN pairing with the
// host record kept, and the reset of a host's pairing.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "stream/manager.h"
#include "tessaline/host/host_client.h"

namespace pelsar::stream {

using HostClientPtr = std::shared_ptr<tessaline::host::HostClient>;

struct ProbeSettings {
    std::chrono::milliseconds deadline{45000};
    std::chrono::milliseconds poll{250};
    std::chrono::milliseconds attempt{2000};
};

// Waits until the host's HTTP port accepts TCP connections: a fresh connection attempt starts
// every poll; the probe gives up at the deadline or when the setup is abandoned.
tl::expected<void, std::string> probe_stream_port(const StreamTarget& target,
                                                  const EpochCapture* epoch,
                                                  const ProbeSettings& settings = {});

// A client with fresh server information and no pairing.
tl::expected<HostClientPtr, std::string> build_host_client(const std::filesystem::path& stream_dir,
                                                           const StreamTarget& target,
                                                           const EpochCapture* epoch,
                                                           const ProbeSettings& settings = {});

struct VerifiedClient {
    HostClientPtr client;
    bool paired = false;  // the stored pairing was installed
};
tl::expected<VerifiedClient, std::string> verify_host_identity(
    const std::filesystem::path& stream_dir, const StreamTarget& target, const EpochCapture* epoch,
    const ProbeSettings& settings = {});

// A client with the stored pairing installed; "bu makineyle eşleştirme yok" without a record.
tl::expected<HostClientPtr, std::string> create_host_client(const std::filesystem::path& stream_dir,
                                                            const StreamTarget& target,
                                                            const EpochCapture* epoch,
                                                            const ProbeSettings& settings = {});

// PIN pairing, shown as the pairing phase; at most three attempts, only for a dropped pairing
// connection. Keeps the host record, or refuses a host that shows another certificate.
tl::expected<void, std::string> pair_with_pin(const PhaseReporter& reporter,
                                              const std::filesystem::path& stream_dir,
                                              const StreamTarget& target, const EpochCapture* epoch,
                                              const ProbeSettings& settings = {});

// The body of stream_forget_host: drops the cached client and the host record.
tl::expected<void, std::string> forget_host(StreamManager& manager, const std::string& host);

}  // namespace pelsar::stream
