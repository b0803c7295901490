// Stage 4 of a connection: the RTSP exchange with the host (OPTIONS, DESCRIBE, the SETUPs,
// ANNOUNCE with the SDP offer, PLAY) over one TCP connection per request, AES-GCM framed for
// "rtspenc://" session URLs, or over ENet for the hosts that want it. What the replies yield is
// written into the connection state.
#pragma once

#include <cstdint>
#include <string>

#include "rtsp/rtsp_message.h"

namespace tessaline::core {

// 0, the failing request's status, its transport error (Winsock code or -1), or a negative
// surround-parse code.
int rtsp_handshake();

// Encrypted TCP framing, both directions: BE length with bit 31 set, BE sequence number, the
// 16-byte tag, then the ciphertext.
inline constexpr std::size_t kRtspEncryptedHeader = 24;
// The 12-byte IV of one framed message: sequence number LE, zeros, then "CR" or "HR".
void rtsp_message_iv(std::uint32_t sequence, bool from_host, std::uint8_t iv[12]);

// Opens a framed reply: false with the log line of the fault when it is not one whole
// encrypted message or does not decrypt.
bool rtsp_open_encrypted_reply(const std::string& framed, const std::uint8_t key[16],
                               std::string& plain);

}  // namespace tessaline::core
