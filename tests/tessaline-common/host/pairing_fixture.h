// Shared pieces of the pairing tests: PINs, a fixed random source and a fake host on loopback.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "client_pairing.h"
#include "fake_http_host.h"

inline tessaline::host::PairingPin pin_of(std::array<std::uint8_t, 4> digits) {
    auto pin = tessaline::host::PairingPin::from_digits(digits);
    if (!pin) std::abort();
    return *pin;
}

// Hands out the given buffers in order, as the random generator would.
inline tessaline::host::RandomSource fixed_random(std::vector<std::vector<std::uint8_t>> draws) {
    auto queue = std::make_shared<std::vector<std::vector<std::uint8_t>>>(std::move(draws));
    auto next = std::make_shared<std::size_t>(0);
    return [queue,
            next](std::span<std::uint8_t> out) -> tl::expected<void, tessaline::host::ErrorStack> {
        if (*next >= queue->size() || (*queue)[*next].size() != out.size()) std::abort();
        std::copy((*queue)[*next].begin(), (*queue)[*next].end(), out.begin());
        ++*next;
        return {};
    };
}

inline std::vector<std::uint8_t> filled(std::uint8_t first, std::size_t n = 16) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

inline std::unique_ptr<pelsar::fakehost::FakeHttpHost> start_host(
    pelsar::fakehost::HttpHostConfig config = {}) {
    auto host = pelsar::fakehost::FakeHttpHost::start(std::move(config));
    if (!host) std::abort();
    return std::move(*host);
}
