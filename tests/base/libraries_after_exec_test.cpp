// A program of its own: its one case must make the first calls into these libraries.
#include "base/libraries_after_exec.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <enet/enet.h>
#include <gmock/gmock.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <pugixml.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::array kSonames = {"libcrypto.so.3", "libssl.so.3",     "libgnutls.so.30",
                                 "libcurl.so.4",   "libpugixml.so.1", "libenet.so.7",
                                 "libsodium.so.23"};

// RTLD_NOLOAD gives a handle only if the library is already in the process and never loads it, so
// asking does not disturb what is being tested. A handle that is returned adds a reference, which
// dlclose gives back.
bool loaded(const char* soname) {
    void* handle = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

// The high half of each byte comes first: 0x69 gives "6" from the shift and "9" from the mask.
std::string hex(const unsigned char* bytes, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// AES-128 of the standard's example block: five arguments, then five more through the jumps.
std::string aes_example() {
    const std::array<unsigned char, 16> key = {0, 1, 2,  3,  4,  5,  6,  7,
                                               8, 9, 10, 11, 12, 13, 14, 15};
    const std::array<unsigned char, 16> plain = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    std::array<unsigned char, 32> out{};
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return "no context";
    // With padding off and exactly one 16-byte block given, the update call writes the whole
    // ciphertext and sets n to 16, so no final call is needed. The chain stops at the first
    // failure, and the context is freed either way.
    const bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), 16) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? hex(out.data(), static_cast<std::size_t>(n)) : "failed";
}

// A variadic function: the key type's name travels in the variable part.
bool ec_key_made() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    // EVP_PKEY_free accepts null, so a failed key generation needs no branch of its own.
    EVP_PKEY_free(key);
    return key != nullptr;
}

std::string sha256_of_abc() {
    std::array<unsigned char, 32> digest{};
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, "abc", 3, digest.data()) != 0) return "failed";
    return hex(digest.data(), digest.size());
}

// Variadic both ways: a pointer handed in and read back.
bool curl_keeps_private_pointer() {
    CURL* easy = curl_easy_init();
    if (!easy) return false;
    int mark = 0;
    char* back = nullptr;
    // Only the address of mark matters: curl stores the pointer and hands it back without reading
    // through it.
    const bool ok = curl_easy_setopt(easy, CURLOPT_PRIVATE, &mark) == CURLE_OK &&
                    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &back) == CURLE_OK &&
                    back == reinterpret_cast<char*>(&mark);
    curl_easy_cleanup(easy);
    return ok;
}

// The same digest through another library.
std::string sodium_sha256_of_abc() {
    // A negative result is the only failure; sodium_init returns 1 when the library was already
    // set up.
    if (sodium_init() < 0) return "no sodium";
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>("abc"), 3);
    return hex(digest.data(), digest.size());
}

// C++ members, a constructor and a destructor among them.
std::string xml_attribute() {
    static const char text[] = "<a b='c'/>";
    pugi::xml_document document;
    // The length leaves out the terminating NUL, which is not part of the document.
    if (!document.load_buffer(text, sizeof text - 1)) return "not parsed";
    return document.first_child().attribute("b").value();
}

TEST(LibrariesAfterExec, OpenWithTheFirstCallOnAnyThreadAndPassTheArgumentsOn) {
    // This must stay ahead of every other call: one earlier use of a listed library would load it
    // and fail the check. That is also why the case has a program to itself.
    for (const char* soname : kSonames) EXPECT_FALSE(loaded(soname)) << soname << " at exec";

    // First calls on six threads at once, into five libraries.
    std::string aes, sha, sodium_sha, xml;
    bool ec = false, curl = false;
    std::vector<std::thread> threads;
    // The first two threads both go into libcrypto, so two first calls can race for the same
    // library. Each thread writes a variable of its own, and the results are read only after the
    // joins, so no lock is needed.
    threads.emplace_back([&] { aes = aes_example(); });
    threads.emplace_back([&] { ec = ec_key_made(); });
    threads.emplace_back([&] { sha = sha256_of_abc(); });
    threads.emplace_back([&] { curl = curl_keeps_private_pointer(); });
    threads.emplace_back([&] { sodium_sha = sodium_sha256_of_abc(); });
    threads.emplace_back([&] { xml = xml_attribute(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(aes, "69c4e0d86a7b0430d8cdb78070b4c55a");
    EXPECT_TRUE(ec);
    // The published SHA-256 of "abc"; GnuTLS and libsodium must both arrive at it, which shows
    // that pointers and lengths reached each of them intact.
    const char* abc_sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(sha, abc_sha256);
    EXPECT_EQ(sodium_sha, abc_sha256);
    EXPECT_EQ(xml, "c");
    EXPECT_TRUE(curl);
    EXPECT_STREQ(gnutls_strerror(GNUTLS_E_SUCCESS), "Success.");
    EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");
    // None of the threads touched ENet, so this is its first call, made from the main thread.
    EXPECT_EQ(enet_initialize(), 0);
    enet_deinitialize();

    // No call above goes into libssl directly; after open_all each listed library must be loaded,
    // whether or not it was used before.
    pelsar::libraries_after_exec::open_all();
    for (const char* soname : kSonames) EXPECT_TRUE(loaded(soname)) << soname;
}

}  // namespace
