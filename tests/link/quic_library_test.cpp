// ngtcp2 is not loaded with the link: it opens with the first QUIC connection, which then
// carries data as before. This program, as the real one, links no ngtcp2 of its own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "link/quic_pair.h"

namespace pelsar::link {
namespace {

bool loaded(const char* soname) {
    void* handle = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

TEST(QuicLibrary, OpensWithTheFirstConnectionWhichThenCarriesData) {
    const char* const libraries[] = {"libngtcp2.so.9", "libngtcp2_crypto_gnutls.so.2"};
    for (const char* soname : libraries) ASSERT_FALSE(loaded(soname)) << soname;
    Pair p;
    for (const char* soname : libraries) EXPECT_TRUE(loaded(soname)) << soname;

    std::vector<std::uint8_t> got;
    const std::vector<std::uint8_t> sent{'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE(
        p.run([&] { return p.desktop->established(); }, [](QuicConnection&, QuicEvent&) {}));
    const auto id = p.desktop->open_stream().value();
    ASSERT_EQ(p.desktop->stream_write(id, sent), sent.size());
    p.desktop->stream_finish(id);
    bool ended = false;
    ASSERT_TRUE(p.run([&] { return ended; },
                      [&](QuicConnection& c, QuicEvent& e) {
                          if (&c != p.machine.get() || e.kind != QuicEvent::Kind::StreamReadable)
                              return;
                          std::vector<std::uint8_t> part;
                          c.stream_read(e.stream, part, ended);
                          c.stream_consumed(e.stream, part.size());
                          got.insert(got.end(), part.begin(), part.end());
                      }));
    EXPECT_EQ(got, sent);
}

}  // namespace
}  // namespace pelsar::link
