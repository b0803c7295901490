/*
 * Gives threads two names, a full one in thread-local storage and one of at most 15 bytes in the
 * kernel, and keeps groups of threads for an owner that joins them. A group member pairs a thread
 * with a shared flag, which the thread sets once its body has returned. Starting another thread
 * joins the flagged ones first, and closing the group joins what is left.
 */
#include "base/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>

#include "base/utf8.h"

namespace pelsar {
namespace {
thread_local std::string t_name;

// The name as Linux keeps it; never cut inside a character.
std::string kernel_name(std::string_view name) {
    std::string_view cut = name.substr(0, 15);
    if (cut.size() < name.size()) {
        // name[end] is the first byte left out; a continuation byte there means the cut falls
        // inside a character. With 14 ASCII letters and then a two-byte character, end goes from
        // 15 to 14.
        std::size_t end = cut.size();
        while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
        cut = name.substr(0, end);
    }
    return std::string(cut);
}

}  // namespace

void set_current_thread_name(std::string_view name) {
    t_name = std::string(name);
    pthread_setname_np(pthread_self(), kernel_name(name).c_str());
}

std::string current_thread_name() {
    if (!t_name.empty()) return t_name;
    // On Linux the id of a process's first thread equals the process id.
    if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid()) return "main";
    return "<unnamed>";
}

std::thread start_named_thread(std::string name, std::function<void()> body) {
    const std::string kernel = kernel_name(name);
    std::thread thread([name = std::move(name), body = std::move(body)] {
        set_current_thread_name(name);
        body();
    });
    pthread_setname_np(thread.native_handle(), kernel.c_str());
    return thread;
}

tl::expected<void, std::string> ThreadGroup::spawn(std::string name, std::function<void()> body) {
    std::list<Member> ended;
    std::lock_guard lock(mutex_);
    if (closed_) return tl::unexpected(std::string("the thread group is closed"));
    for (auto it = members_.begin(); it != members_.end();) {
        // Taken before the splice, after which `it` would walk on through `ended`.
        auto next = std::next(it);
        if (it->ended->load()) ended.splice(ended.end(), members_, it);
        it = next;
    }
    for (Member& m : ended) m.thread.join();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    try {
        members_.push_back({start_named_thread(std::move(name),
                                               [body = std::move(body), flag] {
                                                   body();
                                                   flag->store(true);
                                               }),
                            flag});
    } catch (const std::system_error& e) {
        return tl::unexpected(std::string(e.what()));
    }
    return {};
}

void ThreadGroup::join_all() {
    std::list<Member> members;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // The joins happen outside the lock, so a body may still call running() or spawn() while
        // it finishes. A second call finds an empty list.
        members.swap(members_);
    }
    for (Member& m : members) m.thread.join();
}

std::size_t ThreadGroup::running() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const Member& m : members_) n += m.ended->load() ? 0 : 1;
    return n;
}

}  // namespace pelsar
