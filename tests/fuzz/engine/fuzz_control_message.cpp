// Control packets from the host, plain and encrypted, through every generation's message table.
#include <cstddef>
#include <cstdint>

#include "control/control_messages.h"
#include "core/cipher.h"

using namespace tessaline::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static CipherContext* context = cipher_create();
    const std::uint8_t key[16] = {};
    const bool encrypted = data[0] & 1;
    const auto message =
        read_control_packet(data + 1, size - 1, encrypted, context, key, data[0] & 2);
    if (!message) return 0;
    for (const char* version : {"3.0.0.0", "4.0.0.0", "5.0.0.0", "7.1.400.0", "7.1.431.-1"}) {
        HostVersion v;
        parse_app_version(version, v);
        const HostMessage m =
            interpret_host_message(control_table_for(v), v.is_sunshine(), *message);
        if (m.kind == HostMessage::Kind::Termination)
            termination_code(m.reason, m.long_reason, data[0] & 4);
    }
    return 0;
}
