// Each ngtcp2 function the link calls is defined here under its own name and hands on to the
// library's, found through a table resolved with the first connection (quic_library.h). Hidden:
// the program exports its symbols, and the libraries' own calls must never land here.
#include <gnutls/gnutls.h>

#pragma GCC visibility push(hidden)
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#pragma GCC visibility pop

#include "base/lazy_library.h"
#include "link/quic_library.h"

// The parameters and arguments of the client's and the server's connection, which are the same.
#define PELSAR_NGTCP2_CONN_NEW                                                                   \
    (ngtcp2_conn * *pconn, const ngtcp2_cid* dcid, const ngtcp2_cid* scid,                       \
     const ngtcp2_path* path, uint32_t client_chosen_version, int callbacks_version,             \
     const ngtcp2_callbacks* callbacks, int settings_version, const ngtcp2_settings* settings,   \
     int transport_params_version, const ngtcp2_transport_params* params, const ngtcp2_mem* mem, \
     void* user_data),                                                                           \
        (pconn, dcid, scid, path, client_chosen_version, callbacks_version, callbacks,           \
         settings_version, settings, transport_params_version, params, mem, user_data)

// Each entry: name, parameters, arguments. The macros applied to an entry take the last two as
// `...`, so that PELSAR_NGTCP2_CONN_NEW can stand for both.
#define PELSAR_NGTCP2_CORE(X)                                                                    \
    X(ngtcp2_accept, (ngtcp2_pkt_hd * dest, const uint8_t* pkt, size_t pktlen),                  \
      (dest, pkt, pktlen))                                                                       \
    X(ngtcp2_conn_client_new_versioned, PELSAR_NGTCP2_CONN_NEW)                                  \
    X(ngtcp2_conn_del, (ngtcp2_conn * conn), (conn))                                             \
    X(ngtcp2_conn_extend_max_offset, (ngtcp2_conn * conn, uint64_t datalen), (conn, datalen))    \
    X(ngtcp2_conn_extend_max_stream_offset,                                                      \
      (ngtcp2_conn * conn, int64_t stream_id, uint64_t datalen), (conn, stream_id, datalen))     \
    X(ngtcp2_conn_extend_max_streams_bidi, (ngtcp2_conn * conn, size_t n), (conn, n))            \
    X(ngtcp2_conn_extend_max_streams_uni, (ngtcp2_conn * conn, size_t n), (conn, n))             \
    X(ngtcp2_conn_get_conn_stat_versioned,                                                       \
      (ngtcp2_conn * conn, int conn_stat_version, ngtcp2_conn_stat* cstat),                      \
      (conn, conn_stat_version, cstat))                                                          \
    X(ngtcp2_conn_get_connection_close_error,                                                    \
      (ngtcp2_conn * conn, ngtcp2_connection_close_error * ccerr), (conn, ccerr))                \
    X(ngtcp2_conn_get_cwnd_left, (ngtcp2_conn * conn), (conn))                                   \
    X(ngtcp2_conn_get_expiry, (ngtcp2_conn * conn), (conn))                                      \
    X(ngtcp2_conn_get_max_tx_udp_payload_size, (ngtcp2_conn * conn), (conn))                     \
    X(ngtcp2_conn_get_num_scid, (ngtcp2_conn * conn), (conn))                                    \
    X(ngtcp2_conn_get_pto, (ngtcp2_conn * conn), (conn))                                         \
    X(ngtcp2_conn_get_remote_transport_params, (ngtcp2_conn * conn), (conn))                     \
    X(ngtcp2_conn_get_scid, (ngtcp2_conn * conn, ngtcp2_cid * dest), (conn, dest))               \
    X(ngtcp2_conn_get_send_quantum, (ngtcp2_conn * conn), (conn))                                \
    X(ngtcp2_conn_get_tls_alert, (ngtcp2_conn * conn), (conn))                                   \
    X(ngtcp2_conn_handle_expiry, (ngtcp2_conn * conn, ngtcp2_tstamp ts), (conn, ts))             \
    X(ngtcp2_conn_is_local_stream, (ngtcp2_conn * conn, int64_t stream_id), (conn, stream_id))   \
    X(ngtcp2_conn_open_bidi_stream,                                                              \
      (ngtcp2_conn * conn, int64_t * pstream_id, void* stream_user_data),                        \
      (conn, pstream_id, stream_user_data))                                                      \
    X(ngtcp2_conn_open_uni_stream,                                                               \
      (ngtcp2_conn * conn, int64_t * pstream_id, void* stream_user_data),                        \
      (conn, pstream_id, stream_user_data))                                                      \
    X(ngtcp2_conn_read_pkt_versioned,                                                            \
      (ngtcp2_conn * conn, const ngtcp2_path* path, int pkt_info_version,                        \
       const ngtcp2_pkt_info* pi, const uint8_t* pkt, size_t pktlen, ngtcp2_tstamp ts),          \
      (conn, path, pkt_info_version, pi, pkt, pktlen, ts))                                       \
    X(ngtcp2_conn_server_new_versioned, PELSAR_NGTCP2_CONN_NEW)                                  \
    X(ngtcp2_conn_set_keep_alive_timeout, (ngtcp2_conn * conn, ngtcp2_duration timeout),         \
      (conn, timeout))                                                                           \
    X(ngtcp2_conn_set_tls_native_handle, (ngtcp2_conn * conn, void* tls_native_handle),          \
      (conn, tls_native_handle))                                                                 \
    X(ngtcp2_conn_shutdown_stream,                                                               \
      (ngtcp2_conn * conn, int64_t stream_id, uint64_t app_error_code),                          \
      (conn, stream_id, app_error_code))                                                         \
    X(ngtcp2_conn_shutdown_stream_read,                                                          \
      (ngtcp2_conn * conn, int64_t stream_id, uint64_t app_error_code),                          \
      (conn, stream_id, app_error_code))                                                         \
    X(ngtcp2_conn_shutdown_stream_write,                                                         \
      (ngtcp2_conn * conn, int64_t stream_id, uint64_t app_error_code),                          \
      (conn, stream_id, app_error_code))                                                         \
    X(ngtcp2_conn_write_connection_close_versioned,                                              \
      (ngtcp2_conn * conn, ngtcp2_path * path, int pkt_info_version, ngtcp2_pkt_info* pi,        \
       uint8_t* dest, size_t destlen, const ngtcp2_connection_close_error* ccerr,                \
       ngtcp2_tstamp ts),                                                                        \
      (conn, path, pkt_info_version, pi, dest, destlen, ccerr, ts))                              \
    X(ngtcp2_conn_writev_datagram_versioned,                                                     \
      (ngtcp2_conn * conn, ngtcp2_path * path, int pkt_info_version, ngtcp2_pkt_info* pi,        \
       uint8_t* dest, size_t destlen, int* paccepted, uint32_t flags, uint64_t dgram_id,         \
       const ngtcp2_vec* datav, size_t datavcnt, ngtcp2_tstamp ts),                              \
      (conn, path, pkt_info_version, pi, dest, destlen, paccepted, flags, dgram_id, datav,       \
       datavcnt, ts))                                                                            \
    X(ngtcp2_conn_writev_stream_versioned,                                                       \
      (ngtcp2_conn * conn, ngtcp2_path * path, int pkt_info_version, ngtcp2_pkt_info* pi,        \
       uint8_t* dest, size_t destlen, ngtcp2_ssize* pdatalen, uint32_t flags, int64_t stream_id, \
       const ngtcp2_vec* datav, size_t datavcnt, ngtcp2_tstamp ts),                              \
      (conn, path, pkt_info_version, pi, dest, destlen, pdatalen, flags, stream_id, datav,       \
       datavcnt, ts))                                                                            \
    X(ngtcp2_connection_close_error_default, (ngtcp2_connection_close_error * ccerr), (ccerr))   \
    X(ngtcp2_connection_close_error_set_application_error,                                       \
      (ngtcp2_connection_close_error * ccerr, uint64_t error_code, const uint8_t* reason,        \
       size_t reasonlen),                                                                        \
      (ccerr, error_code, reason, reasonlen))                                                    \
    X(ngtcp2_connection_close_error_set_transport_error_liberr,                                  \
      (ngtcp2_connection_close_error * ccerr, int liberr, const uint8_t* reason,                 \
       size_t reasonlen),                                                                        \
      (ccerr, liberr, reason, reasonlen))                                                        \
    X(ngtcp2_connection_close_error_set_transport_error_tls_alert,                               \
      (ngtcp2_connection_close_error * ccerr, uint8_t tls_alert, const uint8_t* reason,          \
       size_t reasonlen),                                                                        \
      (ccerr, tls_alert, reason, reasonlen))                                                     \
    X(ngtcp2_pkt_decode_version_cid,                                                             \
      (ngtcp2_version_cid * dest, const uint8_t* data, size_t datalen, size_t short_dcidlen),    \
      (dest, data, datalen, short_dcidlen))                                                      \
    X(ngtcp2_settings_default_versioned, (int settings_version, ngtcp2_settings* settings),      \
      (settings_version, settings))                                                              \
    X(ngtcp2_strerror, (int liberr), (liberr))                                                   \
    X(ngtcp2_transport_params_default_versioned,                                                 \
      (int transport_params_version, ngtcp2_transport_params* params),                           \
      (transport_params_version, params))

// These functions live in a second shared library with its own table, so an entry must stand in
// the list of the library that exports it. An entry's place in its list becomes its index in that
// table. The order may change freely, because the names, the indices and the forwarding functions
// are all generated from the same list. gnutls_session_t comes from gnutls.h, which is included
// before the hidden visibility is pushed: its include guard then keeps GnuTLS's own functions from
// being declared hidden through the ngtcp2 header.
#define PELSAR_NGTCP2_CRYPTO(X)                                                                    \
    X(ngtcp2_crypto_client_initial_cb, (ngtcp2_conn * conn, void* user_data), (conn, user_data))   \
    X(ngtcp2_crypto_decrypt_cb,                                                                    \
      (uint8_t * dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,     \
       const uint8_t* ciphertext, size_t ciphertextlen, const uint8_t* nonce, size_t noncelen,     \
       const uint8_t* aad, size_t aadlen),                                                         \
      (dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce, noncelen, aad, aadlen))             \
    X(ngtcp2_crypto_delete_crypto_aead_ctx_cb,                                                     \
      (ngtcp2_conn * conn, ngtcp2_crypto_aead_ctx * aead_ctx, void* user_data),                    \
      (conn, aead_ctx, user_data))                                                                 \
    X(ngtcp2_crypto_delete_crypto_cipher_ctx_cb,                                                   \
      (ngtcp2_conn * conn, ngtcp2_crypto_cipher_ctx * cipher_ctx, void* user_data),                \
      (conn, cipher_ctx, user_data))                                                               \
    X(ngtcp2_crypto_encrypt_cb,                                                                    \
      (uint8_t * dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,     \
       const uint8_t* plaintext, size_t plaintextlen, const uint8_t* nonce, size_t noncelen,       \
       const uint8_t* aad, size_t aadlen),                                                         \
      (dest, aead, aead_ctx, plaintext, plaintextlen, nonce, noncelen, aad, aadlen))               \
    X(ngtcp2_crypto_get_path_challenge_data_cb,                                                    \
      (ngtcp2_conn * conn, uint8_t * data, void* user_data), (conn, data, user_data))              \
    X(ngtcp2_crypto_gnutls_configure_client_session, (gnutls_session_t session), (session))        \
    X(ngtcp2_crypto_gnutls_configure_server_session, (gnutls_session_t session), (session))        \
    X(ngtcp2_crypto_hp_mask_cb,                                                                    \
      (uint8_t * dest, const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* hp_ctx,     \
       const uint8_t* sample),                                                                     \
      (dest, hp, hp_ctx, sample))                                                                  \
    X(ngtcp2_crypto_recv_client_initial_cb,                                                        \
      (ngtcp2_conn * conn, const ngtcp2_cid* dcid, void* user_data), (conn, dcid, user_data))      \
    X(ngtcp2_crypto_recv_crypto_data_cb,                                                           \
      (ngtcp2_conn * conn, ngtcp2_crypto_level crypto_level, uint64_t offset, const uint8_t* data, \
       size_t datalen, void* user_data),                                                           \
      (conn, crypto_level, offset, data, datalen, user_data))                                      \
    X(ngtcp2_crypto_recv_retry_cb, (ngtcp2_conn * conn, const ngtcp2_pkt_hd* hd, void* user_data), \
      (conn, hd, user_data))                                                                       \
    X(ngtcp2_crypto_update_key_cb,                                                                 \
      (ngtcp2_conn * conn, uint8_t * rx_secret, uint8_t * tx_secret,                               \
       ngtcp2_crypto_aead_ctx * rx_aead_ctx, uint8_t * rx_iv,                                      \
       ngtcp2_crypto_aead_ctx * tx_aead_ctx, uint8_t * tx_iv, const uint8_t* current_rx_secret,    \
       const uint8_t* current_tx_secret, size_t secretlen, void* user_data),                       \
      (conn, rx_secret, tx_secret, rx_aead_ctx, rx_iv, tx_aead_ctx, tx_iv, current_rx_secret,      \
       current_tx_secret, secretlen, user_data))                                                   \
    X(ngtcp2_crypto_version_negotiation_cb,                                                        \
      (ngtcp2_conn * conn, uint32_t version, const ngtcp2_cid* client_dcid, void* user_data),      \
      (conn, version, client_dcid, user_data))

namespace {

using pelsar::lazy_library::FunctionTable;
using pelsar::lazy_library::ReturnOf;

// The `...` swallows the parameters and arguments, which a list of names has no use for. `#` takes
// the entry's spelling without expanding it, and since the functions have C linkage that spelling
// is also the exported symbol's name. The trailing comma separates the entries, and C++ allows one
// after the last.
#define PELSAR_NGTCP2_NAME(name, ...) #name,
// Gives the bare name as an enumerator. No values are assigned, so they count up from 0 in list
// order, just as the elements of the name array do.
#define PELSAR_NGTCP2_INDEX(name, ...) name,
// Expands to {"ngtcp2_accept", "ngtcp2_conn_client_new_versioned", "ngtcp2_conn_del", ...}. The
// names ending in _versioned are the real functions: the ngtcp2 headers offer the shorter forms,
// such as ngtcp2_conn_client_new, as macros that add the struct version arguments, so a short form
// here would name no exported symbol.
constexpr const char* kCoreNames[] = {PELSAR_NGTCP2_CORE(PELSAR_NGTCP2_NAME)};
// Built the same way from the other list, with numbering that starts again at 0: element 0 is
// "ngtcp2_crypto_client_initial_cb" and element 1 is "ngtcp2_crypto_decrypt_cb".
constexpr const char* kCryptoNames[] = {PELSAR_NGTCP2_CRYPTO(PELSAR_NGTCP2_NAME)};
// Core::X is the position of "X" in kCoreNames: ngtcp2_accept is 0,
// ngtcp2_conn_client_new_versioned 1 and ngtcp2_conn_del 2. The enum has to be scoped. Its
// enumerators are spelled like the functions, and unscoped ones would make a plain ngtcp2_conn_del
// ambiguous between the enumerator and the function, which would break the decltype(name) in the
// forwarding macro.
enum class Core { PELSAR_NGTCP2_CORE(PELSAR_NGTCP2_INDEX) };
// Indexes kCryptoNames in the same manner. Being a type of its own, it keeps Crypto::X from being
// mixed up with a Core value until the forwarding macro casts it to std::size_t; from there on
// only the right pairing of table and enum protects the lookup.
enum class Crypto { PELSAR_NGTCP2_CRYPTO(PELSAR_NGTCP2_INDEX) };

// The tables are never destroyed: a connection held by an object that is itself destroyed at
// exit still calls through them, perhaps for the first time (ngtcp2_conn_del), after a static
// table made later than that object would already be gone.
FunctionTable& core() {
    // The static is a reference, which has no destructor, so nothing is registered to run at exit.
    // It is initialised once, by whichever call comes first, even when several threads arrive
    // together. The 9 in the library's name is its binary interface number: the forwarding
    // functions use the types and struct layouts of the headers compiled in, so the name and the
    // headers must change together. The texts say that the QUIC library could not be opened and
    // that a function is missing in it.
    static FunctionTable& table = *new FunctionTable(
        "libngtcp2.so.9", kCoreNames, "QUIC kitaplığı açılamadı", "QUIC kitaplığında işlev yok");
    return table;
}

// The table for the GnuTLS side of ngtcp2, kept apart from core() because each table serves one
// library and one name list. An index is only meaningful with its own table: 2 means
// ngtcp2_crypto_delete_crypto_aead_ctx_cb here and ngtcp2_conn_del in core().
FunctionTable& crypto() {
    // This library numbers its binary interface separately from libngtcp2, hence the 2 beside the
    // 9 above. The two still have to fit each other, since the callbacks found here work on
    // ngtcp2_conn objects that the core library creates.
    static FunctionTable& table =
        *new FunctionTable("libngtcp2_crypto_gnutls.so.2", kCryptoNames, "QUIC kitaplığı açılamadı",
                           "QUIC kitaplığında işlev yok");
    return table;
}

}  // namespace

namespace pelsar::link {

// Tells whether both libraries can be used, or gives the error of the first that can't. It needs
// to be asked, and to have succeeded, before a connection is made: the forwarding functions have
// the signatures of ngtcp2 itself and no way to report a library that could not be loaded. The
// result is a reference, so it relies on ready() handing out one that outlives the call; a ready()
// that returned by value would leave it dangling.
const tl::expected<void, std::string>& quic_library() {
    // The core library comes first because the crypto one builds on it. When it fails, its error
    // is returned and the crypto table isn't asked, so one cause gives one message.
    if (const auto& r = core().ready(); !r) return r;
    return crypto().ready();
}

}  // namespace pelsar::link

// A definition whose parameters differ from the header's declaration does not compile (two C
// functions of one name).
#define PELSAR_NGTCP2_FORWARD(table, kind, name, params, args)       \
    extern "C" ReturnOf<decltype(name)>::type name params {          \
        static const auto real = reinterpret_cast<decltype(&name)>(  \
            table().function(static_cast<std::size_t>(kind::name))); \
        return real args;                                            \
    }
// This extra step lets an entry written with PELSAR_NGTCP2_CONN_NEW work. That macro arrives as a
// single argument inside `...`; it is expanded while __VA_ARGS__ is put in place, and the result
// is then scanned again, so PELSAR_NGTCP2_FORWARD sees the parameters and the arguments as two.
// Given to PELSAR_NGTCP2_FORWARD directly, such an entry would be one argument short.
#define PELSAR_NGTCP2_CORE_FORWARD(name, ...) PELSAR_NGTCP2_FORWARD(core, Core, name, __VA_ARGS__)
// The table function and the enum must be named as a pair. With core and Crypto mixed, the code
// would still compile, since the index is cast to a plain number and the pointer to the header's
// type, but the call would reach another function with the wrong arguments.
#define PELSAR_NGTCP2_CRYPTO_FORWARD(name, ...) \
    PELSAR_NGTCP2_FORWARD(crypto, Crypto, name, __VA_ARGS__)

// Defines one function per entry, at global scope. For ngtcp2_conn_del the result is a C function
// taking `conn` that asks core() for function 2, casts the pointer to the header's type and ends
// in `return real (conn);`, which C++ also allows when the function returns void. `real` is a
// static, so the table is asked on the first call only and later calls go straight through the
// kept pointer. Taking the address of such a name gives the forwarding function, so a callback set
// from it passes through here as well.
PELSAR_NGTCP2_CORE(PELSAR_NGTCP2_CORE_FORWARD)
PELSAR_NGTCP2_CRYPTO(PELSAR_NGTCP2_CRYPTO_FORWARD)
