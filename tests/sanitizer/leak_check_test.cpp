// LeakSanitizer under the suite's settings. The sanitizer's own record of dynamic TLS guesses a
// block's size from a header that old glibc versions wrote in front of it; glibc now takes the
// block from malloc, so when ASan's allocator hands out a block 16 bytes into a page the guess
// reads ASan's chunk header instead and the leak check, at exit or on demand, scans from an
// address near zero or in the shadow gap: "Tracer caught signal 11" after a passed case. The
// asan test preset turns that record off (intercept_tls_get_addr=0; ASan makes no other use of
// it): the blocks are heap chunks the thread's own TLS reaches, so what they hold still counts as
// reachable, and leak checking stays on.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sanitizer/lsan_interface.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using TlsBlock = long* (*)();

// Threads whose copy of the module's block starts 16 bytes into a page, kept alive (their
// dynamic TLS with them) until released.
class PlacedBlocks {
  public:
    explicit PlacedBlocks(TlsBlock block) : block_(block) {}
    ~PlacedBlocks() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        for (auto& t : threads_) t.join();
    }
    // Tries fresh threads until one block is placed; false if none was.
    bool place_one() {
        for (int attempt = 0; attempt < 64; ++attempt) {
            threads_.emplace_back([this] { run(); });
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return tried_ == threads_.size(); });
            if (placed_) return true;
        }
        return false;
    }

  private:
    void run() {
        // A fresh thread's 16-byte blocks come one after the other from its own cache: stop on
        // the one just before a page ends, so glibc's malloc of the TLS block takes the next.
        std::vector<void*> filler;
        filler.reserve(1024);  // its own storage stays out of the 16-byte run
        for (int i = 0; i < 1024; ++i) {
            filler.push_back(std::malloc(16));
            if ((reinterpret_cast<std::uintptr_t>(filler.back()) & 4095) == 4096 - 16) break;
        }
        const bool placed = (reinterpret_cast<std::uintptr_t>(block_()) & 4095) == 16;
        for (void* p : filler) std::free(p);
        std::unique_lock lock(mutex_);
        ++tried_;
        placed_ = placed_ || placed;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
    }

    TlsBlock block_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::thread> threads_;
    std::size_t tried_ = 0;
    bool placed_ = false;
    bool released_ = false;
};

// A block nothing points to: its address is kept only inverted.
std::uintptr_t hidden_block = 0;

TEST(LeakCheck, FinishesBesideDynamicTlsAtAPagesStartAndStillFindsALostBlock) {
    void* module = ::dlopen(DYNAMIC_TLS_MODULE, RTLD_NOW);
    ASSERT_NE(module, nullptr) << ::dlerror();
    auto block = reinterpret_cast<TlsBlock>(::dlsym(module, "dynamic_tls_block"));
    ASSERT_NE(block, nullptr) << ::dlerror();
    {
        PlacedBlocks placed(block);
        ASSERT_TRUE(placed.place_one()) << "no thread's TLS block started 16 bytes into a page";
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);

        // Allocated on a thread that has ended, so no stack or register still holds it.
        std::thread([] {
            hidden_block = ~reinterpret_cast<std::uintptr_t>(std::malloc(64));
        }).join();
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 1) << "a lost block went unreported";
        std::free(reinterpret_cast<void*>(~hidden_block));
    }
}

}  // namespace
