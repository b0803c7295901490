// RTSP replies from the host: the message parser and, for framed sessions, the encrypted reply
// check in front of it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rtsp/rtsp_handshake.h"
#include "rtsp/rtsp_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessaline::core::RtspMessage message;
    tessaline::core::rtsp_parse_message(message, reinterpret_cast<const char*>(data), size);
    const std::uint8_t key[16] = {};
    std::string plain;
    tessaline::core::rtsp_open_encrypted_reply(
        std::string(reinterpret_cast<const char*>(data), size), key, plain);
    return 0;
}
