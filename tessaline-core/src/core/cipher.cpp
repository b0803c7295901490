/*
 * Runs AES-128 encryption and decryption on a reusable OpenSSL context. Both entry points first
 * call prepare, which compares the request with the algorithm and direction recorded in
 * CipherContext and then sets up everything, replaces only the IV or carries on as is. They then
 * feed the data, run the final step if the mode or flags ask for it, and set the output length
 * only on success. The context carries state from call to call and has no lock, so callers must
 * not use one from two threads at once.
 */
#include "core/cipher.h"

#include <openssl/evp.h>

namespace tessaline::core {

struct CipherContext {
    EVP_CIPHER_CTX* ctx = nullptr;
    bool initialised = false;
    // What the context was set up for; a call for anything else sets it up afresh, since an
    // EVP context cannot switch mode or direction without its key.
    CipherAlgorithm algorithm = kAes128Cbc;
    bool encrypting = true;
};

CipherContext* cipher_create() {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return nullptr;
    return new CipherContext{ctx};
}

void cipher_destroy(CipherContext* context) {
    if (context == nullptr) return;
    EVP_CIPHER_CTX_free(context->ctx);
    delete context;
}

namespace {

using InitFunction = int (*)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*, const unsigned char*,
                             const unsigned char*);

// The key is read only on a fresh setup or a GCM reset; otherwise the earlier key stays and the
// argument is ignored. GCM takes the given IV on each call. CBC without kCipherReset ignores the
// IV too, once set up, and goes on chaining from the previous call's last block.
bool prepare(CipherContext* c, CipherAlgorithm algorithm, bool encrypting, int flags,
             const std::uint8_t* key, const std::uint8_t* iv, int iv_length) {
    const InitFunction init = encrypting ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    const bool fresh = !c->initialised || c->algorithm != algorithm || c->encrypting != encrypting;
    if (algorithm == kAes128Gcm) {
        if (fresh || (flags & kCipherReset)) {
            // Cleared first so that a setup failing halfway makes the next call start over instead
            // of using a half-configured context.
            c->initialised = false;
            // The setup is split because the IV length can be set only after the cipher is chosen
            // and must be known before the IV is handed over.
            if (init(c->ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1) return false;
            if (EVP_CIPHER_CTX_ctrl(c->ctx, EVP_CTRL_GCM_SET_IVLEN, iv_length, nullptr) != 1) {
                return false;
            }
            if (init(c->ctx, nullptr, nullptr, key, iv) != 1) return false;
        } else if (init(c->ctx, nullptr, nullptr, nullptr, iv) != 1) {
            return false;
        }
    } else if (fresh) {
        c->initialised = false;
        if (init(c->ctx, EVP_aes_128_cbc(), nullptr, key, iv) != 1) return false;
    } else if (flags & kCipherReset) {
        if (init(c->ctx, nullptr, nullptr, nullptr, iv) != 1) return false;
    }
    c->initialised = true;
    c->algorithm = algorithm;
    c->encrypting = encrypting;
    return true;
}

}  // namespace

bool cipher_encrypt(CipherContext* c, CipherAlgorithm algorithm, int flags, const std::uint8_t* key,
                    int /*key_length*/, const std::uint8_t* iv, int iv_length, std::uint8_t* tag,
                    int tag_length, std::uint8_t* input, int input_length, std::uint8_t* output,
                    int* output_length) {
    if (c == nullptr || input_length < 0) return false;
    if (!prepare(c, algorithm, true, flags, key, iv, iv_length)) return false;

    if (algorithm == kAes128Gcm) {
        int n = 0;
        if (input_length > 0 && EVP_EncryptUpdate(c->ctx, output, &n, input, input_length) != 1) {
            return false;
        }
        int tail = 0;
        // The final step computes the tag, so the tag can be fetched only afterwards.
        if (EVP_EncryptFinal_ex(c->ctx, output + n, &tail) != 1) return false;
        if (EVP_CIPHER_CTX_ctrl(c->ctx, EVP_CTRL_GCM_GET_TAG, tag_length, tag) != 1) return false;
        *output_length = n + tail;
        return true;
    }

    if (flags & kCipherPad) {
        // 20 input bytes get 12 bytes of value 12, making 32. At 32 input bytes the outer % 16
        // turns 16 into 0 and nothing is added.
        const int padding = (16 - input_length % 16) % 16;
        for (int i = 0; i < padding; ++i)
            input[input_length + i] = static_cast<std::uint8_t>(padding);
        input_length += padding;
    }
    int n = 0;
    if (EVP_EncryptUpdate(c->ctx, output, &n, input, input_length) != 1) return false;
    // Without this step OpenSSL keeps a trailing partial block inside the context, and n counts
    // whole blocks only.
    if (flags & kCipherFinish) {
        int tail = 0;
        if (EVP_EncryptFinal_ex(c->ctx, output + n, &tail) != 1) return false;
        n += tail;
    }
    *output_length = n;
    return true;
}

bool cipher_decrypt(CipherContext* c, CipherAlgorithm algorithm, int flags, const std::uint8_t* key,
                    int /*key_length*/, const std::uint8_t* iv, int iv_length,
                    const std::uint8_t* tag, int tag_length, const std::uint8_t* input,
                    int input_length, std::uint8_t* output, int* output_length) {
    if (c == nullptr || input_length < 0) return false;
    if (!prepare(c, algorithm, false, flags, key, iv, iv_length)) return false;

    int n = 0;
    if (input_length > 0 && EVP_DecryptUpdate(c->ctx, output, &n, input, input_length) != 1) {
        return false;
    }
    if (algorithm == kAes128Gcm) {
        // The final step checks this tag, so it must be set before. The update has already written
        // plaintext to output by then; when this function returns false, the caller must discard
        // it.
        if (EVP_CIPHER_CTX_ctrl(c->ctx, EVP_CTRL_GCM_SET_TAG, tag_length,
                                const_cast<std::uint8_t*>(tag)) != 1) {
            return false;
        }
        int tail = 0;
        if (EVP_DecryptFinal_ex(c->ctx, output + n, &tail) != 1) return false;
        *output_length = n + tail;
        return true;
    }
    // This step checks and strips the padding. Without it OpenSSL holds back the last whole block,
    // which might be padding, until a later call.
    if (flags & kCipherFinish) {
        int tail = 0;
        if (EVP_DecryptFinal_ex(c->ctx, output + n, &tail) != 1) return false;
        n += tail;
    }
    *output_length = n;
    return true;
}

}  // namespace tessaline::core
