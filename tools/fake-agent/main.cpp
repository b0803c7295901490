// fake-agent --bind ADDRESS [--offer DIR] [--inbox DIR]: the transfer side channel of a machine
// on ADDRESS:47988 until SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "fake_agent.h"

int main(int argc, char** argv) {
    pelsar::fake_agent::AgentConfig config;
    config.bind_address.clear();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--bind") {
            config.bind_address = argv[i + 1];
        } else if (flag == "--offer") {
            config.offer_dir = argv[i + 1];
        } else if (flag == "--inbox") {
            config.inbox_dir = argv[i + 1];
        } else {
            std::fprintf(stderr, "fake-agent: unknown option %s\n", flag.c_str());
            return 2;
        }
    }
    if (config.bind_address.empty()) {
        std::fprintf(stderr, "usage: fake-agent --bind ADDRESS [--offer DIR] [--inbox DIR]\n");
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
    std::printf("fake-agent: listening on %s:%u\n", config.bind_address.c_str(), config.port);
    std::fflush(stdout);
    int signal = 0;
    sigwait(&set, &signal);
    return 0;
}
