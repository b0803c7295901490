#include "base/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/utf8.h"

namespace pelsar {
namespace {
thread_local std::string t_name;
}

void set_current_thread_name(std::string_view name) {
    t_name = std::string(name);
    std::string_view cut = name.substr(0, 15);
    // Never cut inside a character: step back to the start of a sequence.
    if (cut.size() < name.size()) {
        std::size_t end = cut.size();
        while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
        cut = name.substr(0, end);
    }
    pthread_setname_np(pthread_self(), std::string(cut).c_str());
}

std::string current_thread_name() {
    if (!t_name.empty()) return t_name;
    if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid()) return "main";
    return "<unnamed>";
}

}  // namespace pelsar
