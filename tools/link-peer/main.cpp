// link-peer: the machine's side of the link for tests and the demo.
//   link-peer prepare --local-ip IP [--stun HOST:PORT] [--role client|server]
// prints the offer as one JSON line on standard output and the preparation's log line on
// standard error.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "link/prepare.h"

namespace {

using namespace pelsar;

int usage() {
    std::fputs(
        "kullanım: link-peer prepare --local-ip IP [--stun HOST:PORT] [--role client|server]\n",
        stderr);
    return 2;
}

int prepare(int argc, char** argv) {
    std::optional<link::IpAddress> local_ip;
    std::optional<std::string> stun;
    link::LinkRole::Kind role = link::LinkRole::Kind::Server;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (arg == "--local-ip") {
            local_ip = link::IpAddress::parse(value);
            if (!local_ip) {
                std::fprintf(stderr, "geçersiz adres: %s\n", value.c_str());
                return 1;
            }
        } else if (arg == "--stun") {
            stun = value;
        } else if (arg == "--role") {
            if (value == "client") {
                role = link::LinkRole::Kind::Client;
            } else if (value == "server") {
                role = link::LinkRole::Kind::Server;
            } else {
                return usage();
            }
        } else {
            return usage();
        }
    }
    if (!local_ip) return usage();
    link::LinkConfig config = link::default_link_config(*local_ip);
    config.stun_server = stun;
    config.local_ip = local_ip;
    config.role = link::LinkRole{role, *local_ip};
    auto prepared = link::prepare_endpoint(std::move(config));
    if (!prepared) {
        std::fprintf(stderr, "%s\n", prepared.error().c_str());
        return 1;
    }
    for (const auto& line : prepared->log_lines) std::fprintf(stderr, "%s\n", line.c_str());
    std::printf("%s\n", json::dump_compact(link::offer_to_json(prepared->offer())).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    if (std::strcmp(argv[1], "prepare") == 0) return prepare(argc - 2, argv + 2);
    return usage();
}
