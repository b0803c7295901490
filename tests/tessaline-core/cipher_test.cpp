/*
 * Checks AES-128 in GCM and CBC mode through cipher_encrypt and cipher_decrypt, first against
 * fixed vectors and then against Nettle on pseudo-random input. Two helpers make one encryption
 * call each and cut the output to the length the call reports. A context carries its key, and in
 * CBC its chaining value, from one call to the next, so the order of calls on a shared context is
 * part of what is tested. Where a clean start matters, a test makes a new Context or passes
 * kCipherReset.
 */
#include <gtest/gtest.h>
#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/gcm.h>
#include <random>
#include <string>
#include <vector>

#include "core/cipher.h"

using namespace tessaline::core;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::string_view text) {
    Bytes out;
    // Takes two digits per byte. Testing i + 1 against the size keeps the loop from reading past
    // the end, and avoids a subtraction that would wrap for a size of 0.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Ties the context to a scope, so it is destroyed even when an ASSERT leaves the test early.
struct Context {
    CipherContext* c = cipher_create();
    ~Context() { cipher_destroy(c); }
};

// The tag is a second result: whatever the caller's vector held is replaced. Failures are reported
// with EXPECT because ASSERT returns without a value and so cannot be used in a function that
// returns Bytes.
Bytes seal_gcm(CipherContext* c, int flags, const Bytes& key, const Bytes& iv, Bytes input,
               Bytes& tag) {
    Bytes out(input.size() + 16);
    tag.assign(16, 0);
    int n = 0;
    EXPECT_TRUE(cipher_encrypt(c, kAes128Gcm, flags, key.data(), 16, iv.data(),
                               static_cast<int>(iv.size()), tag.data(), 16, input.data(),
                               static_cast<int>(input.size()), out.data(), &n));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

Bytes seal_cbc(CipherContext* c, int flags, const Bytes& key, const Bytes& iv, Bytes input) {
    // Taken before the resize, because the call must be told the length of the message and not
    // that of the enlarged buffer.
    const std::size_t size = input.size();
    input.resize(size + 16);  // room for the in-place padding
    // Leaves room for a whole block of padding: 32 bytes sealed with kCipherFinish become 48, and
    // the buffer holds 64.
    Bytes out(size + 32);
    int n = 0;
    EXPECT_TRUE(cipher_encrypt(c, kAes128Cbc, flags, key.data(), 16, iv.data(), 16, nullptr, 0,
                               input.data(), static_cast<int>(size), out.data(), &n));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

const Bytes kNistKey = hex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kNistIv = hex("000102030405060708090a0b0c0d0e0f");

}  // namespace

TEST(CipherGcm, KnownVectors) {
    struct Case {
        const char* key;
        const char* iv;
        const char* plain;
        const char* cipher;
        const char* tag;
    };
    const Case cases[] = {
        {"00000000000000000000000000000000", "000000000000000000000000", "", "",
         "58e2fccefa7e3061367f1d57a4e7455a"},
        {"00000000000000000000000000000000", "000000000000000000000000",
         "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78",
         "ab6e47d42cec13bdf53a67b21257bddf"},
        {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e244"
         "9a6b525b16aedf5aa0de657ba637b391aafd255",
         "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aa"
         "c84aa051ba30b396a0aac973d58e091473f5985",
         "4d5c2af327cd64a62cf35abd2ba6fab4"},
    };
    for (const Case& c : cases) {
        // Decryption has its own context, so it cannot profit from a key or state left behind by
        // the encryption.
        Context enc, dec;
        Bytes tag;
        const Bytes out = seal_gcm(enc.c, kCipherReset, hex(c.key), hex(c.iv), hex(c.plain), tag);
        EXPECT_EQ(out, hex(c.cipher));
        EXPECT_EQ(tag, hex(c.tag));

        Bytes plain(out.size() + 16);
        int n = 0;
        ASSERT_TRUE(cipher_decrypt(dec.c, kAes128Gcm, 0, hex(c.key).data(), 16, hex(c.iv).data(),
                                   12, tag.data(), 16, out.data(), static_cast<int>(out.size()),
                                   plain.data(), &n));
        plain.resize(static_cast<std::size_t>(n));
        EXPECT_EQ(plain, hex(c.plain));

        // Key, IV and ciphertext are the ones that have just decrypted correctly, so one flipped
        // bit in the tag is what has to make the call fail.
        Bytes bad_tag = tag;
        bad_tag[0] ^= 1;
        EXPECT_FALSE(cipher_decrypt(dec.c, kAes128Gcm, 0, hex(c.key).data(), 16, hex(c.iv).data(),
                                    12, bad_tag.data(), 16, out.data(),
                                    static_cast<int>(out.size()), plain.data(), &n));
    }
}

TEST(CipherGcm, KeyStaysFromTheFirstCallUntilReset) {
    const Bytes key_a = hex("feffe9928665731c6d6a8f9467308308");
    const Bytes key_b(16, 0x42);
    const Bytes iv1 = hex("cafebabefacedbaddecaf888");
    const Bytes iv2 = hex("000102030405060708090a0b");
    const Bytes plain(40, 0x5A);
    Context shared, fresh_a, fresh_b;
    Bytes tag_shared, tag_a, tag_b;
    // Only sets key_a in the shared context; the ciphertext is dropped and the tag is overwritten
    // by the next call.
    seal_gcm(shared.c, 0, key_a, iv1, plain, tag_shared);
    // Second call without reset names another key: the first one is used with the new IV.
    const Bytes second = seal_gcm(shared.c, 0, key_b, iv2, plain, tag_shared);
    EXPECT_EQ(second, seal_gcm(fresh_a.c, 0, key_a, iv2, plain, tag_a));
    EXPECT_EQ(tag_shared, tag_a);
    // With reset the new key takes over.
    const Bytes third = seal_gcm(shared.c, kCipherReset, key_b, iv2, plain, tag_shared);
    // fresh_b has never seen key_a, so equal output shows that the reset left nothing of the old
    // key in use.
    EXPECT_EQ(third, seal_gcm(fresh_b.c, 0, key_b, iv2, plain, tag_b));
}

TEST(CipherCbc, KnownVectorAndPadding) {
    const Bytes plain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    Context c;
    // With no flags an aligned input gets no padding: 32 bytes in, 32 bytes out.
    EXPECT_EQ(seal_cbc(c.c, 0, kNistKey, kNistIv, plain),
              hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"));

    struct Case {
        int flags;
        std::size_t input;
        std::size_t output;
    };
    // kCipherPad fills up to the next multiple of 16 and adds nothing to an aligned input, so 20
    // gives 32 and 32 stays 32.
    const Case sizes[] = {
        {kCipherPad, 20, 32},    {kCipherPad, 32, 32}, {kCipherPad, 1, 16},
        {kCipherFinish, 32, 48},  // the library's padding adds a block to an aligned input
        {kCipherFinish, 20, 32}, {0, 20, 16},  // the incomplete block waits for more
    };
    for (const Case& s : sizes) {
        // A new context for each case, since the 20-byte input without flags leaves 4 bytes
        // waiting that would otherwise run into a later case.
        Context fresh;
        EXPECT_EQ(seal_cbc(fresh.c, s.flags, kNistKey, kNistIv, Bytes(s.input, 7)).size(), s.output)
            << s.flags << " " << s.input;
    }

    // Our padding is bytes of the count added.
    Context pad, plain_ctx;
    // 20 bytes need 12 more to reach 32, so the expected padding is twelve bytes of value 12.
    Bytes padded(20, 7);
    padded.resize(32, 12);
    EXPECT_EQ(seal_cbc(pad.c, kCipherPad, kNistKey, kNistIv, Bytes(20, 7)),
              seal_cbc(plain_ctx.c, 0, kNistKey, kNistIv, padded));
}

TEST(CipherCbc, ChainContinuesWithoutResetAndRestartsWithIt) {
    const Bytes plain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    Context c;
    const Bytes first =
        seal_cbc(c.c, 0, kNistKey, kNistIv, Bytes(plain.begin(), plain.begin() + 16));
    // Passes the same IV again, yet must give the vector's second block: without a reset the chain
    // goes on from the last ciphertext block.
    const Bytes second =
        seal_cbc(c.c, 0, kNistKey, kNistIv, Bytes(plain.begin() + 16, plain.end()));
    EXPECT_EQ(first, hex("7649abac8119b246cee98e9b12e9197d"));
    EXPECT_EQ(second, hex("5086cb9b507219ee95db113a917678b2"));
    EXPECT_EQ(
        seal_cbc(c.c, kCipherReset, kNistKey, kNistIv, Bytes(plain.begin(), plain.begin() + 16)),
        first);

    // Decrypting with the finish flag checks and removes the library's padding.
    Context enc, dec;
    const Bytes sealed = seal_cbc(enc.c, kCipherFinish, kNistKey, kNistIv, Bytes(20, 3));
    // The 20 bytes were sealed as 32; after decryption n has to be 20 again, with the padding
    // gone.
    Bytes opened(sealed.size() + 16);
    int n = 0;
    ASSERT_TRUE(cipher_decrypt(dec.c, kAes128Cbc, kCipherFinish, kNistKey.data(), 16,
                               kNistIv.data(), 16, nullptr, 0, sealed.data(),
                               static_cast<int>(sealed.size()), opened.data(), &n));
    opened.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(opened, Bytes(20, 3));
}

TEST(CipherCrossCheck, AgreesWithNettleOnRandomInputs) {
    // The fixed seed gives the same inputs on every run, so the round number in a failure message
    // is enough to reproduce it.
    std::mt19937 random(20240611);
    auto random_bytes = [&](std::size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<std::uint8_t>(random());
        return b;
    };
    for (int round = 0; round < 200; ++round) {
        const Bytes key = random_bytes(16);
        const Bytes iv16 = random_bytes(16);
        // From 1 to 16 whole blocks. cbc_encrypt accepts only multiples of the block size, and our
        // side holds back an incomplete block when no flag is set.
        const std::size_t blocks = 1 + random() % 16;
        const Bytes plain = random_bytes(blocks * 16);

        // CBC
        Context ours;
        const Bytes cbc = seal_cbc(ours.c, 0, key, iv16, plain);
        aes128_ctx aes;
        aes128_set_encrypt_key(&aes, key.data());
        // cbc_encrypt writes the last ciphertext block back into its IV argument, so it works on a
        // copy.
        Bytes nettle_iv = iv16, nettle_cbc(plain.size());
        cbc_encrypt(&aes, reinterpret_cast<nettle_cipher_func*>(aes128_encrypt), 16,
                    nettle_iv.data(), plain.size(), nettle_cbc.data(), plain.data());
        ASSERT_EQ(cbc, nettle_cbc) << "round " << round;

        // GCM with a 12- or 16-byte IV, and any length.
        const Bytes iv = random_bytes(round % 2 == 0 ? 12 : 16);
        // Lengths run from 0 to 299, most of them ending in a partial block.
        const Bytes message = random_bytes(random() % 300);
        Context gcm_ctx;
        Bytes tag;
        const Bytes sealed = seal_gcm(gcm_ctx.c, kCipherReset, key, iv, message, tag);
        gcm_aes128_ctx g;
        // The key must be set before the IV, because hashing a 16-byte IV needs the key's hash
        // table; the digest comes last, after all the data.
        gcm_aes128_set_key(&g, key.data());
        gcm_aes128_set_iv(&g, iv.size(), iv.data());
        Bytes nettle_sealed(message.size());
        gcm_aes128_encrypt(&g, message.size(), nettle_sealed.data(), message.data());
        Bytes nettle_tag(16);
        gcm_aes128_digest(&g, 16, nettle_tag.data());
        ASSERT_EQ(sealed, nettle_sealed) << "round " << round;
        ASSERT_EQ(tag, nettle_tag) << "round " << round;
    }
}
