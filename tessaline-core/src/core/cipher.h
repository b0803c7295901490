// AES-128 in CBC and GCM mode over OpenSSL's EVP interface, one key per context: the key given
// on first use (or with the reset flag) stays until the context is destroyed.
#pragma once

#include <cstdint>

namespace tessaline::core {

enum CipherAlgorithm : int { kAes128Cbc = 1, kAes128Gcm = 2 };

// CBC: take the given IV / GCM: set cipher, IV length, key and IV again.
inline constexpr int kCipherReset = 1;
// CBC: run the final step (the library's standard padding).
inline constexpr int kCipherFinish = 2;
// CBC encryption: pad the input in place to the next multiple of 16 first (room for 15 more
// bytes is the caller's).
inline constexpr int kCipherPad = 4;

struct CipherContext;

CipherContext* cipher_create();
void cipher_destroy(CipherContext* context);  // null allowed

bool cipher_encrypt(CipherContext* context, CipherAlgorithm algorithm, int flags,
                    const std::uint8_t* key, int key_length, const std::uint8_t* iv, int iv_length,
                    std::uint8_t* tag, int tag_length, std::uint8_t* input, int input_length,
                    std::uint8_t* output, int* output_length);
bool cipher_decrypt(CipherContext* context, CipherAlgorithm algorithm, int flags,
                    const std::uint8_t* key, int key_length, const std::uint8_t* iv, int iv_length,
                    const std::uint8_t* tag, int tag_length, const std::uint8_t* input,
                    int input_length, std::uint8_t* output, int* output_length);

}  // namespace tessaline::core
