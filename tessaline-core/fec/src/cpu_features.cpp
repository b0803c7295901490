/*
 * Works out which vector instruction sets can be used, from the processor's CPUID bits and the
 * register states the operating system has enabled. Detection runs on the first query, and later
 * queries by name read the stored flags.
 */
#include <cpuid.h>

#include <cstdint>
#include <string_view>

#include "tessaline/fec/reed_solomon.h"

namespace tessaline::fec {
namespace {

struct Registers {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};

Registers cpuid(unsigned leaf, unsigned subleaf = 0) {
    Registers r;
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

// XCR0: which register states the operating system saves. Only readable when OSXSAVE is set.
std::uint64_t xcr0() {
    std::uint32_t low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (std::uint64_t{high} << 32) | low;
}

struct Features {
    bool ssse3 = false, avx2 = false, avx512f = false, avx512bw = false, gfni = false;
};

Features detect() {
    Features f;
    const unsigned highest = __get_cpuid_max(0, nullptr);
    if (highest < 1) return f;
    const Registers leaf1 = cpuid(1);
    f.ssse3 = (leaf1.ecx >> 9) & 1;
    // Without leaf 7 the SSSE3 answer stands and the other flags stay false.
    if (highest < 7) return f;
    const Registers leaf7 = cpuid(7, 0);
    const bool osxsave = (leaf1.ecx >> 27) & 1;
    // XGETBV raises an invalid-opcode fault unless OSXSAVE is set; zero makes both state tests
    // fail instead.
    const std::uint64_t xcr = osxsave ? xcr0() : 0;
    const bool ymm_state = (xcr & 0x06) == 0x06;
    // Also requires the opmask and upper ZMM states: an XCR0 of 0x07 passes the YMM test but
    // yields 0x06 here, allowing AVX2 without AVX-512.
    const bool zmm_state = (xcr & 0xE6) == 0xE6;
    f.avx2 = ((leaf7.ebx >> 5) & 1) && osxsave && ymm_state;
    f.avx512f = ((leaf7.ebx >> 16) & 1) && osxsave && zmm_state;
    f.avx512bw = f.avx512f && ((leaf7.ebx >> 30) & 1);
    f.gfni = (leaf7.ecx >> 8) & 1;
    return f;
}

const Features& features() {
    static const Features detected = detect();
    return detected;
}

}  // namespace

bool cpu_has_feature(std::string_view name) {
    const Features& f = features();
    if (name == "ssse3") return f.ssse3;
    if (name == "avx2") return f.avx2;
    if (name == "avx512f") return f.avx512f;
    if (name == "avx512bw") return f.avx512bw;
    if (name == "gfni") return f.gfni;
    return false;
}

}  // namespace tessaline::fec
