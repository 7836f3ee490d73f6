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

// True when the processor's SHA instructions are used; set_sha256_portable
// forces the portable code (for tests that compare the two and for
// benchmarks), false restores the choice by processor.
bool sha256_uses_hardware();
void set_sha256_portable(bool portable);

}  // namespace libinstall
