// What the application tells the engine about a running fake host, as the session tests need it.
#pragma once

#include <cstdint>

#include "fake_host.h"
#include "tessaline/stream.h"

namespace tessaline::fixtures {

inline ServerInformation server_information_of(const pelsar::fakehost::FakeHost& host,
                                               const ServerVersion& version,
                                               std::uint32_t codec_modes = 0x1) {
    ServerInformation server;
    server.address = host.address();
    server.server_version = version;
    server.gfe_version = host.config().gfe_version;
    server.rtsp_session_url = host.session_url();
    server.server_codec_mode_support = codec_modes;
    server.remote_input_key = host.config().input_key;
    server.remote_input_key_id = host.config().input_key_id;
    return server;
}

}  // namespace tessaline::fixtures
