/*
 * Computes the id that git's SHA-1 object format gives a blob, from its bytes in memory. The
 * hasher gathers input in a 64-byte buffer and mixes each full block into its state, so the header
 * and the content can be fed separately without joining them. The digest pads the state in place,
 * so it must be taken once, after the last feed.
 */
#include "git/blob_id.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

namespace ambrel::git {
namespace {

constexpr std::size_t kBlockBytes = 64;

// SHA-1 (FIPS 180-4) over the bytes fed to it in turn.
class Sha1 {
public:
    // Between calls filled_ stays below 64. Feeding 100 bytes to an empty buffer hashes the first
    // 64 and leaves 36 waiting.
    void feed(std::string_view bytes) {
        length_ += bytes.size();
        while (!bytes.empty()) {
            const std::size_t taken = std::min(kBlockBytes - filled_, bytes.size());
            std::memcpy(block_.data() + filled_, bytes.data(), taken);
            filled_ += taken;
            bytes.remove_prefix(taken);
            if (filled_ == kBlockBytes) take_block();
        }
    }

    std::string hex_digest() {
        // Padding goes straight into the block, not through feed, so it never counts towards the
        // length.
        const std::uint64_t bits = length_ * 8;
        block_[filled_++] = 0x80;
        // The last 8 bytes hold the length. After 55 buffered bytes the marker makes 56 and the
        // length still fits; after 56 it makes 57, so a second block is needed.
        if (filled_ > kBlockBytes - 8) {
            while (filled_ < kBlockBytes) block_[filled_++] = 0;
            take_block();
        }
        while (filled_ < kBlockBytes - 8) block_[filled_++] = 0;
        for (int shift = 56; shift >= 0; shift -= 8) block_[filled_++] = static_cast<std::uint8_t>(bits >> shift);
        take_block();
        std::string hex;
        hex.reserve(40);
        for (const std::uint32_t word : state_) fmt::format_to(std::back_inserter(hex), "{:08x}", word);
        return hex;
    }

private:
    void take_block() {
        std::array<std::uint32_t, 80> w{};
        for (std::size_t k = 0; k < 16; ++k) {
            // Words are big-endian; the casts widen each byte before shifting, as a promoted
            // signed int could overflow at 24.
            w[k] = static_cast<std::uint32_t>(block_[4 * k]) << 24 |
                   static_cast<std::uint32_t>(block_[4 * k + 1]) << 16 |
                   static_cast<std::uint32_t>(block_[4 * k + 2]) << 8 | static_cast<std::uint32_t>(block_[4 * k + 3]);
        }
        for (std::size_t k = 16; k < 80; ++k) w[k] = std::rotl(w[k - 3] ^ w[k - 8] ^ w[k - 14] ^ w[k - 16], 1);
        auto [a, b, c, d, e] = state_;
        for (std::size_t k = 0; k < 80; ++k) {
            std::uint32_t f = 0;
            std::uint32_t constant = 0;
            if (k < 20) {
                f = (b & c) | (~b & d);
                constant = 0x5a827999;
            } else if (k < 40) {
                f = b ^ c ^ d;
                constant = 0x6ed9eba1;
            } else if (k < 60) {
                f = (b & c) | (b & d) | (c & d);
                constant = 0x8f1bbcdc;
            } else {
                f = b ^ c ^ d;
                constant = 0xca62c1d6;
            }
            const std::uint32_t next = std::rotl(a, 5) + f + e + constant + w[k];
            e = d;
            d = c;
            c = std::rotl(b, 30);
            b = a;
            a = next;
        }
        // The result is added to the state, not assigned, which chains each block to those before
        // it.
        state_[0] += a;
        state_[1] += b;
        state_[2] += c;
        state_[3] += d;
        state_[4] += e;
        filled_ = 0;
    }

    std::array<std::uint32_t, 5> state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    std::array<std::uint8_t, kBlockBytes> block_{};
    std::size_t filled_ = 0;
    std::uint64_t length_ = 0;
};

}  // namespace

std::string sha1_blob_id(std::string_view bytes) {
    Sha1 sha;
    sha.feed(fmt::format("blob {}", bytes.size()));
    // The explicit length keeps the zero byte; a view built from the literal alone would be empty.
    sha.feed(std::string_view("\0", 1));
    sha.feed(bytes);
    return sha.hex_digest();
}

}  // namespace ambrel::git
