// A stand-in browser: writes the descriptors it was started with to the FIFO its first argument
// names, as decimal numbers each followed by a space (the two it opens to do so left out).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const int out = ::open(argv[1], O_WRONLY | O_CLOEXEC);
    if (out < 0) return 3;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 4;
    std::string list;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd != out && fd != ::dirfd(dir)) list += std::to_string(fd) + " ";
    }
    ::closedir(dir);
    return ::write(out, list.data(), list.size()) == static_cast<ssize_t>(list.size()) ? 0 : 5;
}
