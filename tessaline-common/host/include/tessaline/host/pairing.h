// The pairing a client keeps with a host: the PIN entered on the host, and the identity and host
// certificate a finished pairing installs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>

#include "tessaline/host/crypto.h"
#include "tessaline/host/pem.h"

namespace tessaline::host {

// Four digits in entry order.
class PairingPin {
  public:
    // Nothing when a digit is above 9.
    static std::optional<PairingPin> from_digits(std::array<std::uint8_t, 4> digits);
    const std::array<std::uint8_t, 4>& digits() const { return digits_; }
    std::string text() const;

  private:
    explicit PairingPin(std::array<std::uint8_t, 4> digits) : digits_(digits) {}
    std::array<std::uint8_t, 4> digits_;
};

// An installed pairing: the client's identity and the host certificate it trusts.
struct PairingInfo {
    PemBlock client_certificate;
    PemBlock client_private_key;
    PemBlock server_certificate;
    bool operator==(const PairingInfo&) const = default;
};
std::string describe(const PairingInfo& info);  // the key shows as redacted

// Fills the buffer with random bytes; the system's generator unless a test brings its own.
using RandomSource = std::function<tl::expected<void, ErrorStack>(std::span<std::uint8_t>)>;

}  // namespace tessaline::host
