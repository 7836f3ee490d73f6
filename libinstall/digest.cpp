/*
 * Computes SHA-256 with one of three block functions, picked by what the processor can run.
 * Sha256::update gathers input into 64-byte blocks and passes whole ones to compress, which
 * switches on the process-wide choice held by chosen(). That choice is made at first use from
 * cpu_features and can be replaced later. The three functions read and leave the state as the same
 * eight words, so a new choice between calls does not disturb a message in progress. digest() pads
 * and finishes a copy.
 */
#include "libinstall/digest.h"

#include "libinstall/cpu_features.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace libinstall {
namespace {

// Must stay contiguous and in round order: compress_hardware loads four at a time from kRound + 4
// * g.
constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must be 1 to 31, since a shift by 32 is undefined.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// One round with the working variables named in their rotated order: only
// d and h change, so eight rounds in a row need no moves between them.
[[gnu::always_inline]] inline void round_of(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t& d,
                                            std::uint32_t e, std::uint32_t f, std::uint32_t g, std::uint32_t& h,
                                            std::uint32_t wk) {
    // The term with e, f and g takes each bit from f where e has a 1 and from g where it has a 0.
    // Sums wrap modulo 2^32, as the algorithm requires.
    std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + (g ^ (e & (f ^ g))) + wk;
    std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) | (c & (a | b)));
    d += t1;
    h = t1 + t2;
}

// The 64 rounds of one block, added into the state. wk[i * stride] is the
// schedule word of round i plus its constant; the stride is a constant at
// every call, so it folds into the addressing.
[[gnu::always_inline]] inline void rounds(std::uint32_t* state, const std::uint32_t* wk, std::size_t stride) {
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (std::size_t i = 0; i < 64; i += 8) {
        // Each call moves the names on by one place, so the h just written serves as a in the next
        // round. After eight calls the names are back where they began and the loop can repeat.
        round_of(a, b, c, d, e, f, g, h, wk[i * stride]);
        round_of(h, a, b, c, d, e, f, g, wk[(i + 1) * stride]);
        round_of(g, h, a, b, c, d, e, f, wk[(i + 2) * stride]);
        round_of(f, g, h, a, b, c, d, e, wk[(i + 3) * stride]);
        round_of(e, f, g, h, a, b, c, d, wk[(i + 4) * stride]);
        round_of(d, e, f, g, h, a, b, c, wk[(i + 5) * stride]);
        round_of(c, d, e, f, g, h, a, b, wk[(i + 6) * stride]);
        round_of(b, c, d, e, f, g, h, a, wk[(i + 7) * stride]);
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

// The message schedule of one block, each word with its round constant
// added, stored at wk[i * stride] in the layout rounds() reads.
[[gnu::always_inline]] inline void schedule(const std::uint8_t* block, std::uint32_t* wk, std::size_t stride) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
        // Message words are big-endian, so bytes 61 62 63 80 (hex) become 0x61626380 whatever the
        // host's byte order or the block's alignment.
        w[i] = std::uint32_t(block[4 * i]) << 24 | std::uint32_t(block[4 * i + 1]) << 16 |
               std::uint32_t(block[4 * i + 2]) << 8 | std::uint32_t(block[4 * i + 3]);
    }
    for (int i = 16; i < 64; ++i) {
        w[i] = w[i - 16] + (rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3)) + w[i - 7] +
               (rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10));
    }
    for (std::size_t i = 0; i < 64; ++i) wk[i * stride] = w[i] + kRound[i];
}

void compress_portable(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
    for (; blocks > 0; --blocks, data += 64) {
        std::uint32_t wk[64];
        schedule(data, wk, 1);
        rounds(state, wk, 1);
    }
}

__attribute__((target("avx2"))) inline __m256i rotr_lanes(__m256i x, int n) {
    return _mm256_or_si256(_mm256_srli_epi32(x, n), _mm256_slli_epi32(x, 32 - n));
}

// Without SHA instructions: the message schedules of eight blocks at a time
// are computed side by side in the lanes of AVX2 registers (block j in lane
// j), then each block's rounds run on general registers, where BMI2 gives
// rotations that leave their source intact.
__attribute__((target("avx2,bmi2"))) void compress_avx2(std::uint32_t* state, const std::uint8_t* data,
                                                         std::size_t blocks) {
    alignas(32) std::uint32_t wk[64][8];  // schedule word plus round constant, [round][block]
    // Reverses the bytes of each 32-bit word. The shuffle works within each 128-bit half
    // separately, so the pattern of 16 indexes appears twice.
    const __m256i byte_swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7,
                                               6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    while (blocks > 0) {
        // Only a full group of eight fills the lanes; a smaller rest gets its schedules one block
        // at a time in the same layout. 11 blocks make a group of 8, then one of 3.
        std::size_t group = std::min<std::size_t>(blocks, 8);
        if (group == 8) {
            __m256i w[64];
            for (int i = 0; i < 16; ++i) {
                alignas(32) std::uint32_t words[8];
                for (int j = 0; j < 8; ++j) std::memcpy(&words[j], data + 64 * j + 4 * i, 4);
                w[i] = _mm256_shuffle_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(words)), byte_swap);
            }
            for (int i = 16; i < 64; ++i) {
                __m256i x = w[i - 15], y = w[i - 2];
                __m256i s0 = _mm256_xor_si256(_mm256_xor_si256(rotr_lanes(x, 7), rotr_lanes(x, 18)),
                                              _mm256_srli_epi32(x, 3));
                __m256i s1 = _mm256_xor_si256(_mm256_xor_si256(rotr_lanes(y, 17), rotr_lanes(y, 19)),
                                              _mm256_srli_epi32(y, 10));
                w[i] = _mm256_add_epi32(_mm256_add_epi32(w[i - 16], s0), _mm256_add_epi32(w[i - 7], s1));
            }
            for (int i = 0; i < 64; ++i) {
                _mm256_store_si256(reinterpret_cast<__m256i*>(wk[i]),
                                   _mm256_add_epi32(w[i], _mm256_set1_epi32(static_cast<int>(kRound[i]))));
            }
        } else {
            for (std::size_t j = 0; j < group; ++j) schedule(data + 64 * j, &wk[0][j], 8);
        }
        // The rounds must run in block order, because each block starts from the state the one
        // before it left. The schedules depend on the data alone, which is why they can be
        // computed together beforehand.
        for (std::size_t j = 0; j < group; ++j) rounds(state, &wk[0][j], 8);
        data += 64 * group;
        blocks -= group;
    }
}

// The SHA extensions keep the state as the lane pairs ABEF and CDGH; each
// sha256rnds2 does two rounds, and msg1/msg2 extend the message schedule
// four words at a time, so the 64 rounds are 16 groups of four.
__attribute__((target("sha,sse4.1"))) void compress_hardware(std::uint32_t* state,
                                                                const std::uint8_t* data,
                                                                std::size_t blocks) {
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // Lanes from low to high: a b c d becomes b a d c, and e f g h becomes h g f e. Joining their
    // halves gives f e b a in state0 and h g d c in state1, the order sha256rnds2 expects.
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    tmp = _mm_shuffle_epi32(tmp, 0xB1);
    state1 = _mm_shuffle_epi32(state1, 0x1B);
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);

    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abef = state0;
        const __m128i cdgh = state1;
        // A ring of the last four groups of schedule words; group g uses m[g & 3]. Words 16 to 19,
        // for example, replace words 0 to 3 in m[0]: msg1 begins them at g = 1, and the addition
        // and msg2 finish them at g = 3.
        __m128i m[4];
        for (int g = 0; g < 16; ++g) {
            if (g < 4) {
                m[g] = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), byte_swap);
            }
            __m128i msg = _mm_add_epi32(
                m[g & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g)));
            // The result is the new ABEF, and the old ABEF serves as the new CDGH. The variables
            // therefore swap roles here, and the second call below swaps them back.
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            if (g >= 3 && g <= 14) {
                __m128i& next = m[(g + 1) & 3];
                // Adds the words seven places back. This needs m[(g - 1) & 3] as it was used in
                // its rounds, so it must come before msg1 overwrites that entry below.
                next = _mm_add_epi32(next, _mm_alignr_epi8(m[g & 3], m[(g - 1) & 3], 4));
                next = _mm_sha256msg2_epu32(next, m[g & 3]);
            }
            // Moves the upper two words down, since sha256rnds2 reads only the low two.
            msg = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
            if (g >= 1 && g <= 12) {
                m[(g - 1) & 3] = _mm_sha256msg1_epu32(m[(g - 1) & 3], m[g & 3]);
            }
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
    }

    // Undoes the shuffles made on entry, so that state again holds a to h in order.
    tmp = _mm_shuffle_epi32(state0, 0x1B);
    state1 = _mm_shuffle_epi32(state1, 0xB1);
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);
    state1 = _mm_alignr_epi8(state1, tmp, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}

// The processor is queried once, on the first call. Both features of a pair are needed because the
// function is compiled to use both.
bool supported(Sha256Code code) {
    static CpuFeatures const cpu = cpu_features();
    switch (code) {
    case Sha256Code::sha: return cpu.sha && cpu.sse41;
    case Sha256Code::avx2: return cpu.avx2 && cpu.bmi2;
    case Sha256Code::portable: return true;
    }
    return false;
}

Sha256Code fastest() {
    for (Sha256Code code : {Sha256Code::sha, Sha256Code::avx2}) {
        if (supported(code)) return code;
    }
    return Sha256Code::portable;
}

// Returns a reference so that the setters can write through it; the processor's best is filled in
// on the first call.
Sha256Code& chosen() {
    static Sha256Code code = fastest();
    return code;
}

void compress(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
    switch (chosen()) {
    case Sha256Code::sha: compress_hardware(state, data, blocks); return;
    case Sha256Code::avx2: compress_avx2(state, data, blocks); return;
    case Sha256Code::portable: compress_portable(state, data, blocks); return;
    }
}

}  // namespace

Sha256::Sha256()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab,
             0x5be0cd19} {}

// Tops up a partly filled block first, then compresses whole blocks straight from the caller's
// memory, then keeps the rest. With 60 bytes waiting, 200 more give 4 to the waiting block, 192 as
// three direct blocks and 4 left over. used_ is below 64 on return.
void Sha256::update(const void* data, std::size_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    length_ += length;
    if (used_ > 0) {
        std::size_t take = std::min(length, sizeof block_ - used_);
        std::memcpy(block_ + used_, bytes, take);
        used_ += take;
        bytes += take;
        length -= take;
        // Still short of a block: going on would set used_ to 0 and lose the waiting bytes.
        if (used_ < sizeof block_) return;
        compress(state_, block_, 1);
        used_ = 0;
    }
    if (length >= 64) {
        compress(state_, bytes, length / 64);
        bytes += length / 64 * 64;
        length %= 64;
    }
    std::memcpy(block_, bytes, length);
    used_ = length;
}

Sha256Digest Sha256::digest() const {
    std::uint32_t state[8];
    std::memcpy(state, state_, sizeof state);
    std::uint8_t tail[128] = {};
    std::memcpy(tail, block_, used_);
    tail[used_] = 0x80;
    // The 0x80 byte and the 8 length bytes must fit after the data: 55 waiting bytes fill one
    // block exactly, 56 need a second. The zeros between come from the initializer.
    std::size_t tail_length = used_ < 56 ? 64 : 128;
    std::uint64_t bits = length_ * 8;
    // The length goes in bits, big-endian, into the last eight bytes.
    for (int i = 0; i < 8; ++i) tail[tail_length - 1 - i] = std::uint8_t(bits >> (8 * i));
    compress(state, tail, tail_length / 64);
    Sha256Digest out;
    for (int i = 0; i < 8; ++i) {
        out[4 * i] = std::uint8_t(state[i] >> 24);
        out[4 * i + 1] = std::uint8_t(state[i] >> 16);
        out[4 * i + 2] = std::uint8_t(state[i] >> 8);
        out[4 * i + 3] = std::uint8_t(state[i]);
    }
    return out;
}

std::string to_hex(Sha256Digest const& digest) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : digest) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

Sha256Code sha256_code() { return chosen(); }

bool set_sha256_code(Sha256Code code) {
    // Checked first, because running instructions the processor lacks would end the process with
    // an illegal instruction.
    if (!supported(code)) return false;
    chosen() = code;
    return true;
}

void reset_sha256_code() { chosen() = fastest(); }

}  // namespace libinstall
