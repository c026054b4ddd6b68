/*
 * Computes the SHA-256 digest of a byte string in one call and renders a digest as hexadecimal
 * text. Full 64-byte blocks are compressed straight from the caller's memory; the remainder is
 * padded in a local buffer and compressed last. The eight state words are all that passes from one
 * block to the next, so blocks must be compressed in input order. The tables are constant and the
 * working data is local, so concurrent calls do not affect one another.
 */
#include "support/sha256.hpp"

#include <cstddef>

namespace ambrel::support {
namespace {

constexpr std::array<std::uint32_t, 64> kRoundConstants{
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::array<std::uint32_t, 8> kInitialState{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
constexpr std::size_t kBlockBytes = 64;

constexpr std::uint32_t rotate_right(std::uint32_t value, int count) noexcept {
    // The count must be 1 to 31, since 0 would shift a 32-bit value by 32, which is undefined. The
    // calls below use constants from 2 to 25.
    return (value >> count) | (value << (32 - count));
}

void compress(std::array<std::uint32_t, 8>& state, const unsigned char* block) noexcept {
    std::array<std::uint32_t, 64> w{};
    for (std::size_t i = 0; i < 16; ++i) {
        // Building the word by shifts reads it as big-endian on every host and needs no alignment.
        // Widening to 32 bits first keeps a byte of 0x80 or more out of the sign bit of int.
        w[i] = (std::uint32_t{block[4 * i]} << 24) | (std::uint32_t{block[4 * i + 1]} << 16) |
               (std::uint32_t{block[4 * i + 2]} << 8) | std::uint32_t{block[4 * i + 3]};
    }
    for (std::size_t i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotate_right(w[i - 15], 7) ^ rotate_right(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = rotate_right(w[i - 2], 17) ^ rotate_right(w[i - 2], 19) ^ (w[i - 2] >> 10);
        // Each word depends on earlier ones, the nearest being w[i - 2], so the schedule is filled
        // in ascending order. The unsigned sums wrap modulo 2^32, as the algorithm requires.
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (std::size_t i = 0; i < 64; ++i) {
        const std::uint32_t s1 = rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25);
        const std::uint32_t choice = (e & f) ^ (~e & g);
        const std::uint32_t t1 = h + s1 + choice + kRoundConstants[i] + w[i];
        const std::uint32_t s0 = rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22);
        const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        const std::uint32_t t2 = s0 + majority;
        // The moves run from h up to a so that each old value is read before it is overwritten; e
        // takes the old d before d receives c.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The result is added to the incoming state, not stored over it, which chains this block to
    // those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) noexcept {
    std::array<std::uint32_t, 8> state = kInitialState;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // Rounds down to a multiple of 64: for 150 bytes whole is 128, and the last 22 go to the tail.
    std::size_t whole = bytes.size() - bytes.size() % kBlockBytes;
    for (std::size_t offset = 0; offset < whole; offset += kBlockBytes) compress(state, data + offset);
    // The last bytes, the 0x80 marker, zeros and the length in bits (big-endian) fill one or two blocks.
    std::array<unsigned char, 2 * kBlockBytes> tail{};
    const std::size_t rest = bytes.size() - whole;
    for (std::size_t i = 0; i < rest; ++i) tail[i] = data[whole + i];
    tail[rest] = 0x80;
    // The marker takes 1 byte and the length 8, hence the 9. A rest of 55 still fits one block,
    // while 56 needs two; empty input still compresses one block.
    const std::size_t tail_bytes = rest + 9 <= kBlockBytes ? kBlockBytes : 2 * kBlockBytes;
    const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
    // Writes the lowest byte last, so the length ends exactly at the end of the last block used.
    // The bytes between the marker and the length are still zero from the initialisation.
    for (std::size_t i = 0; i < 8; ++i) tail[tail_bytes - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    for (std::size_t offset = 0; offset < tail_bytes; offset += kBlockBytes) compress(state, tail.data() + offset);
    Sha256Digest digest{};
    for (std::size_t i = 0; i < 8; ++i) {
        // The highest byte of each word comes first: k = 0 shifts by 24 and k = 3 by 0.
        for (std::size_t k = 0; k < 4; ++k) digest[4 * i + k] = static_cast<std::uint8_t>(state[i] >> (24 - 8 * k));
    }
    return digest;
}

std::string to_hex(const Sha256Digest& digest) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    std::string text;
    text.reserve(2 * digest.size());
    for (const std::uint8_t byte : digest) {
        // The high half goes first and leading zeros are kept, so byte 0x0a gives "0a" and the
        // length is fixed.
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0f];
    }
    return text;
}

}  // namespace ambrel::support
