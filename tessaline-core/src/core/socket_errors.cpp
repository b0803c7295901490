/*
 * Translates errno and resolver codes into Winsock numbers and keeps the latest one for each
 * thread. A failing call is followed by capture_socket_error, which maps errno and stores the
 * result; last_socket_error then reads it back on the same thread. Nothing here resets the stored
 * number on success, so it means something only after a failure.
 */
#include "core/socket_errors.h"

#include <netdb.h>
#include <cerrno>
#include <utility>

namespace tessaline::core {
namespace {

// Several errno values may share one number, such as EACCES and EPERM with 10013, so the mapping
// cannot be reversed.
constexpr std::pair<int, int> kErrnoTable[] = {
    {ENOMEM, kWsaNotEnoughMemory},
    {EINTR, kWsaEintr},
    {EBADF, 10009},
    {EACCES, 10013},
    {EPERM, 10013},
    {EFAULT, 10014},
    {EINVAL, kWsaEinval},
    {EMFILE, 10024},
    {ENFILE, 10024},
    {EWOULDBLOCK, kWsaEwouldblock},
    {EINPROGRESS, kWsaEinprogress},
    {EALREADY, 10037},
    {ENOTSOCK, 10038},
    {EDESTADDRREQ, 10039},
    {EMSGSIZE, kWsaEmsgsize},
    {EPROTOTYPE, 10041},
    {ENOPROTOOPT, 10042},
    {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},
    {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, kWsaEafnosupport},
    {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},
    {ENETUNREACH, 10051},
    {ENETRESET, 10052},
    {ECONNABORTED, 10053},
    {ECONNRESET, kWsaEconnreset},
    {ENOBUFS, 10055},
    {EISCONN, 10056},
    {ENOTCONN, 10057},
    {ESHUTDOWN, 10058},
    {EPIPE, 10058},
    {ETOOMANYREFS, 10059},
    {ETIMEDOUT, kWsaEtimedout},
    {ECONNREFUSED, kWsaEconnrefused},
    {ELOOP, 10062},
    {ENAMETOOLONG, 10063},
    {EHOSTDOWN, 10064},
    {EHOSTUNREACH, 10065},
    {ENOTEMPTY, 10066},
    {EUSERS, 10068},
    {EDQUOT, 10069},
    {ESTALE, 10070},
    {EREMOTE, 10071},
};

// Per thread, like errno, so a failure on one thread does not replace the number another is about
// to read.
thread_local int t_last_error = 0;

}  // namespace

int winsock_error_from_errno(int error) {
    if (error == 0) return 0;
    for (const auto& [from, to] : kErrnoTable) {
        if (from == error) return to;
    }
    return -1;
}

int winsock_error_from_resolver(int error) {
    switch (error) {
        case 0:
            return 0;
        case EAI_AGAIN:
            return kWsaTryAgain;
        case EAI_BADFLAGS:
            return kWsaEinval;
        case EAI_FAIL:
            return kWsaNoRecovery;
        case EAI_FAMILY:
            return kWsaEafnosupport;
        case EAI_MEMORY:
            return kWsaNotEnoughMemory;
        case EAI_NONAME:
            return kWsaHostNotFound;
#ifdef EAI_NODATA
        case EAI_NODATA:
            return kWsaNoData;
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
            return kWsaNoData;
#endif
        case EAI_SERVICE:
            return 10109;
        case EAI_SOCKTYPE:
            return 10044;
        case EAI_SYSTEM:
            // The real cause is in errno, so this must run before another call changes it.
            return winsock_error_from_errno(errno);
        default:
            return -1;
    }
}

int last_socket_error() {
    return t_last_error;
}
void set_last_socket_error(int winsock_error) {
    t_last_error = winsock_error;
}

int capture_socket_error() {
    // Call this straight after the failing call: logging or closing in between may overwrite
    // errno.
    t_last_error = winsock_error_from_errno(errno);
    return t_last_error;
}

}  // namespace tessaline::core
