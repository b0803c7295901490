/*
 * Opens the four TLS, crypto and HTTP libraries in a fixed order on x86-64; elsewhere open_all()
 * is empty. The Library objects are the ones base/libraries_after_exec.cpp also names, and the
 * once_flag in each means that whichever caller comes first does the work.
 */
#include "base/network_libraries.h"

#include "base/deferred_library.h"

#if defined(__x86_64__)
using pelsar::deferred_library::Library;
extern "C" {
__attribute__((visibility("hidden"))) extern Library pelsar_deferred_crypto_library;
__attribute__((visibility("hidden"))) extern Library pelsar_deferred_ssl_library;
__attribute__((visibility("hidden"))) extern Library pelsar_deferred_gnutls_library;
__attribute__((visibility("hidden"))) extern Library pelsar_deferred_curl_library;
}
#endif

namespace pelsar::network_libraries {

void open_all() {
#if defined(__x86_64__)
    // curl last: it needs both TLS libraries, which are then already open.
    for (Library* library : {&pelsar_deferred_crypto_library, &pelsar_deferred_ssl_library,
                             &pelsar_deferred_gnutls_library, &pelsar_deferred_curl_library}) {
        deferred_library::open(*library);
    }
#endif
}

}  // namespace pelsar::network_libraries
