// One client identity for a whole test program: RSA key generation is the slow part.
#pragma once

#include <cstdlib>

#include "tessaline/host/crypto.h"

inline const tessaline::host::ClientIdentity& test_identity() {
    static const tessaline::host::ClientIdentity id = [] {
        auto made = tessaline::host::crypto::generate_client_identity();
        if (!made) std::abort();
        return *made;
    }();
    return id;
}
