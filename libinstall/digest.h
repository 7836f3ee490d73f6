// SHA-256 (FIPS 180-4), the digest that seals every package file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace libinstall {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256. Copyable, so that the state at some point of a
// stream can be kept while hashing goes on.
class Sha256 {
public:
    Sha256();
    // Adds length bytes to the message.
    void update(const void* data, std::size_t length);
    // The digest of everything added so far; the object itself is unchanged.
    Sha256Digest digest() const;

private:
    std::uint32_t state_[8];
    std::uint64_t length_ = 0;  // bytes added
    std::uint8_t block_[64];
    std::size_t used_ = 0;  // bytes waiting in block_
};

// Lower-case hexadecimal form of a digest (64 characters).
std::string to_hex(Sha256Digest const& digest);

// The code behind every digest: the processor's SHA instructions, AVX2 with
// BMI2, or plain integer code that runs anywhere.
enum class Sha256Code { portable, avx2, sha };

// The code in use: the fastest the processor has, unless one was chosen.
Sha256Code sha256_code();
// Chooses the code (for tests that compare them, and benchmarks); false,
// changing nothing, when the processor lacks it.
bool set_sha256_code(Sha256Code code);
// Back to the choice by processor.
void reset_sha256_code();

}  // namespace libinstall
