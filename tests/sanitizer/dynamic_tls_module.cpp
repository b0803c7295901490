// A module loaded with dlopen whose thread-local block is small: glibc gives each thread its
// own copy from malloc on first use, as it does for the desktop's libraries (LLVM under Mesa).
namespace {
thread_local long block[2];
}

extern "C" long* dynamic_tls_block() {
    block[0] = 1;
    return block;
}
