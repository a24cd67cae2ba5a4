// SHA-256 and cryptographically random bytes from the platform's library: OpenSSL on POSIX
// (crypto_posix.cpp), CNG on Windows (crypto_win.cpp). Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace kestrune {

// Fills `size` bytes at `out` from the cryptographic random source; false when it failed
// (the bytes are then unspecified).
bool fill_random(unsigned char* out, std::size_t size);

// The SHA-256 digest of `bytes`. Throws RuntimeError when the library fails.
std::array<unsigned char, 32> sha256(std::string_view bytes);

}  // namespace kestrune
