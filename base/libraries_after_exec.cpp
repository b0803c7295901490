/*
 * Opens seven deferred libraries one after another on x86-64; on other architectures open_all()
 * does nothing. Each goes through deferred_library::open(), which fills the library's slots under
 * its once_flag, so one that a first call has already opened is passed over. A library or function
 * that cannot be found ends the program there, and the loop does not go on.
 */
#include "base/libraries_after_exec.h"

#include "base/deferred_library.h"

#if defined(__x86_64__)
using pelsar::deferred_library::Library;
extern "C" {
// C linkage keeps these names unmangled, and hidden visibility tells the compiler that the
// definitions are linked into the same binary.
__attribute__((visibility("hidden"))) extern Library pelsar_deferred_crypto_library;
__attribute__((visibility("hidden"))) extern Library pelsar_deferred_ssl_library;
__attribute__((visibility("hidden"))) extern Library pelsar_deferred_gnutls_library;
__attribute__((visibility("hidden"))) extern Library pelsar_deferred_curl_library;
__attribute__((visibility("hidden"))) extern Library pelsar_deferred_pugixml_library;
__attribute__((visibility("hidden"))) extern Library pelsar_deferred_enet_library;
__attribute__((visibility("hidden"))) extern Library pelsar_deferred_sodium_library;
}
#endif

namespace pelsar::libraries_after_exec {

void open_all() {
#if defined(__x86_64__)
    // curl after both TLS libraries, which it needs: they are then already open.
    for (Library* library : {&pelsar_deferred_crypto_library, &pelsar_deferred_ssl_library,
                             &pelsar_deferred_gnutls_library, &pelsar_deferred_curl_library,
                             &pelsar_deferred_pugixml_library, &pelsar_deferred_enet_library,
                             &pelsar_deferred_sodium_library}) {
        deferred_library::open(*library);
    }
#endif
}

}  // namespace pelsar::libraries_after_exec
