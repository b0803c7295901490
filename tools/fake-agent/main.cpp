// fake-agent --bind ADDRESS [--offer DIR] [--inbox DIR] [--cursor LINE]...: the transfer side
// channel of a machine on ADDRESS:47988 and its host cursor channel on ADDRESS:47987 until
// SIGTERM. Each --cursor line ("hidden", "audio ok", …) is written on every cursor connection.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "cursor_channel.h"
#include "fake_agent.h"

int main(int argc, char** argv) {
    pelsar::fake_agent::AgentConfig config;
    pelsar::fake_agent::CursorChannelConfig cursor;
    config.bind_address.clear();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--bind") {
            config.bind_address = argv[i + 1];
        } else if (flag == "--offer") {
            config.offer_dir = argv[i + 1];
        } else if (flag == "--inbox") {
            config.inbox_dir = argv[i + 1];
        } else if (flag == "--cursor") {
            cursor.opening += std::string(argv[i + 1]) + "\n";
        } else {
            std::fprintf(stderr, "fake-agent: unknown option %s\n", flag.c_str());
            return 2;
        }
    }
    if (config.bind_address.empty()) {
        std::fprintf(
            stderr,
            "usage: fake-agent --bind ADDRESS [--offer DIR] [--inbox DIR] [--cursor LINE]...\n");
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::string error;
    auto agent = pelsar::fake_agent::FakeAgent::start(config, &error);
    if (!agent) {
        std::fprintf(stderr, "fake-agent: %s\n", error.c_str());
        return 1;
    }
    cursor.bind_address = config.bind_address;
    auto cursor_channel = pelsar::fake_agent::CursorChannel::start(cursor, &error);
    if (!cursor_channel) {
        std::fprintf(stderr, "fake-agent: cursor channel: %s\n", error.c_str());
        return 1;
    }
    std::printf("fake-agent: listening on %s:%u and %s:%u\n", config.bind_address.c_str(),
                config.port, cursor.bind_address.c_str(), cursor.port);
    std::fflush(stdout);
    int signal = 0;
    sigwait(&set, &signal);
    return 0;
}
