#include "libinstall/cpu_features.h"

#include <cpuid.h>

#include <cstdint>

namespace libinstall {
namespace {

constexpr unsigned kBit(unsigned n) { return 1u << n; }

// Leaf 1, ECX.
constexpr unsigned kSse41 = kBit(19), kOsxsave = kBit(27), kAvx = kBit(28);
// Leaf 7 subleaf 0, EBX.
constexpr unsigned kAvx2 = kBit(5), kBmi2 = kBit(8), kSha = kBit(29);

// The register state the system saves on a switch (XCR0); only meaningful
// when OSXSAVE is set.
std::uint64_t saved_state() {
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

}  // namespace

CpuFeatures cpu_features() {
    CpuFeatures f;
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    f.sse41 = (c & kSse41) != 0;
    // Without the system saving XMM and YMM state, AVX2 code would corrupt
    // other processes' registers (and faults on some kernels).
    bool ymm_saved = (c & kOsxsave) && (c & kAvx) && (saved_state() & 6) == 6;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return f;
    f.avx2 = ymm_saved && (b & kAvx2);
    f.bmi2 = (b & kBmi2) != 0;
    f.sha = (b & kSha) != 0;
    return f;
}

}  // namespace libinstall
