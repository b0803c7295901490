// The host side's own AES over OpenSSL: GCM for the RTSP and control framing and GCM input, and
// the CBC chain of older hosts' input, independent of the client's code.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace pelsar::fakehost {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 16>;

std::optional<Bytes> gcm_decrypt(const Key& key, const Bytes& iv, const std::uint8_t* tag,
                                 const std::uint8_t* data, std::size_t length);
// The ciphertext; `tag` receives 16 bytes.
Bytes gcm_encrypt(const Key& key, const Bytes& iv, const std::uint8_t* data, std::size_t length,
                  std::uint8_t* tag);

// One CBC chain across many messages, without padding handling: every call continues from the
// last ciphertext block of the call before.
class CbcChain {
  public:
    CbcChain(const Key& key, const std::array<std::uint8_t, 16>& iv);
    ~CbcChain();
    CbcChain(const CbcChain&) = delete;
    CbcChain& operator=(const CbcChain&) = delete;
    std::optional<Bytes> decrypt(const std::uint8_t* data, std::size_t length);

  private:
    void* context_;
};

std::uint16_t le16(const std::uint8_t* p);
std::uint32_t le32(const std::uint8_t* p);
std::uint32_t be32(const std::uint8_t* p);
void put_le16(Bytes& out, std::uint16_t v);
void put_le32(Bytes& out, std::uint32_t v);
void put_be32(Bytes& out, std::uint32_t v);

}  // namespace pelsar::fakehost
