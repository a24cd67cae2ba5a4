/*
 * Implements fill_random and sha256 with OpenSSL. Random bytes come from RAND_bytes in chunks, and
 * the digest comes from a single EVP_Digest call.
 */
#include "core/crypto.h"

#include "core/errors.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

namespace kestrune {

bool fill_random(unsigned char* out, std::size_t size) {
    while (size > 0) {
        // RAND_bytes takes an int count, so a request above INT_MAX is split: one call of INT_MAX
        // bytes, then the rest.
        const int n = size > INT_MAX ? INT_MAX : static_cast<int>(size);
        if (RAND_bytes(out, n) != 1) return false;
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::array<unsigned char, 32> sha256(std::string_view bytes) {
    std::array<unsigned char, 32> md{};
    unsigned int len = 0;
    // An error return or a digest length other than 32 both throw, so a partly filled md is never
    // returned.
    if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr) != 1 || len != md.size()) {
        throw RuntimeError("sha256 failed");
    }
    return md;
}

}  // namespace kestrune
