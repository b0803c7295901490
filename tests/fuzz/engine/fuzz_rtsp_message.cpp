// RTSP replies from the host: the message parser, the readers of the fields the handshake takes
// from a reply (Transport, Session, ping payload, connect data), the session address's host and,
// for framed sessions, the encrypted reply check in front of them. With the first byte odd, the
// rest is a reply the host sealed with the session key, so what follows the tag check (the parse of
// the opened reply) is fuzzed as well.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/cipher.h"
#include "rtsp/reply_fields.h"
#include "rtsp/rtsp_handshake.h"
#include "rtsp/rtsp_message.h"

using namespace tessaline::core;

namespace {

constexpr std::uint8_t kKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

std::string seal_as_host(const std::uint8_t* plain, std::size_t size) {
    static CipherContext* context = cipher_create();
    const std::uint32_t sequence = 3;
    std::vector<std::uint8_t> input(plain, plain + size);
    std::vector<std::uint8_t> framed(kRtspEncryptedHeader + size + 16);
    const std::uint32_t length = static_cast<std::uint32_t>(size) | 0x80000000u;
    for (int i = 0; i < 4; ++i) {
        framed[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
        framed[4 + i] = static_cast<std::uint8_t>(sequence >> (24 - 8 * i));
    }
    std::uint8_t iv[12];
    rtsp_message_iv(sequence, true, iv);
    int out = 0;
    if (!cipher_encrypt(context, kAes128Gcm, 0, kKey, 16, iv, 12, framed.data() + 8, 16,
                        input.data(), static_cast<int>(input.size()),
                        framed.data() + kRtspEncryptedHeader, &out)) {
        return {};
    }
    framed.resize(kRtspEncryptedHeader + static_cast<std::size_t>(out));
    return std::string(framed.begin(), framed.end());
}

void read_fields(const RtspMessage& reply) {
    (void)rtsp_server_port(reply);
    std::uint8_t payload[16] = {};
    rtsp_read_ping_payload(reply, payload);
    (void)rtsp_session_id(reply);
    (void)rtsp_connect_data(reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RtspMessage message;
    if (rtsp_parse_message(message, reinterpret_cast<const char*>(data), size) == kRtspParsed)
        read_fields(message);
    (void)rtsp_session_url_host(std::string_view(reinterpret_cast<const char*>(data), size));
    if (size < 1) return 0;
    const std::string framed = (data[0] & 1)
                                   ? seal_as_host(data + 1, size - 1)
                                   : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string plain;
    if (rtsp_open_encrypted_reply(framed, kKey, plain)) {
        RtspMessage reply;
        if (rtsp_parse_message(reply, plain.data(), plain.size()) == kRtspParsed)
            read_fields(reply);
    }
    return 0;
}
