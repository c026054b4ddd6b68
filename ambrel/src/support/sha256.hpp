#pragma once

// The SHA-256 digest of bytes (FIPS 180-4), for telling whether a file still holds what was read of it
// before without keeping its bytes. Pure; any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ambrel::support {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes) noexcept;

// The digest as 64 lowercase hexadecimal digits.
std::string to_hex(const Sha256Digest& digest);

}  // namespace ambrel::support
