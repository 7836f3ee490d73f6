// The processor features the digest code chooses between, read with the
// CPUID instruction (and XGETBV for the registers the system saves), so that
// every compiler builds the choice the same way.
#pragma once

namespace libinstall {

struct CpuFeatures {
    bool sse41 = false;
    bool avx2 = false;  // and the system saves the 256-bit registers
    bool bmi2 = false;
    bool sha = false;
};

// The features of the processor this runs on.
CpuFeatures cpu_features();

}  // namespace libinstall
