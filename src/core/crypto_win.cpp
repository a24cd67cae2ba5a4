// SHA-256 and random bytes through Windows' CNG (bcrypt.dll), which every supported Windows has.
#include "core/crypto.h"

#include "core/errors.h"

#include <windows.h>
#include <bcrypt.h>

#include <climits>

namespace kestrune {

namespace {

// NTSTATUS values below zero are errors; zero and positive values (success, informational) count
// as success.
bool ok(NTSTATUS status) { return status >= 0; }

// The SHA-256 provider, opened once; CNG allows one provider handle to serve every thread.
BCRYPT_ALG_HANDLE sha256_provider() {
    // The lambda runs only once, at the first call, through thread-safe static initialisation. A
    // failed open stays null for the rest of the process, so every later sha256 call throws.
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        if (!ok(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) h = nullptr;
        return h;
    }();
    return provider;
}

}  // namespace

bool fill_random(unsigned char* out, std::size_t size) {
    while (size > 0) {
        // BCryptGenRandom takes a ULONG count, so sizes above ULONG_MAX are split into chunks of
        // at most ULONG_MAX bytes.
        const ULONG n = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
        // A null algorithm handle with BCRYPT_USE_SYSTEM_PREFERRED_RNG uses the system generator,
        // so no provider needs opening here.
        if (!ok(BCryptGenRandom(nullptr, out, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
        out += n;
        size -= n;
    }
    return true;
}

std::array<unsigned char, 32> sha256(std::string_view bytes) {
    std::array<unsigned char, 32> md{};
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t left = bytes.size();
    BCRYPT_HASH_HANDLE hash = nullptr;
    const BCRYPT_ALG_HANDLE provider = sha256_provider();
    if (provider == nullptr || !ok(BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0)))
        throw RuntimeError("sha256 failed");
    bool good = true;
    // The do-while hashes at least once, so an empty input passes one zero-length chunk and still
    // reaches BCryptFinishHash.
    do {
        const ULONG n = left > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(left);
        good = ok(BCryptHashData(hash, const_cast<PUCHAR>(data), n, 0));
        data += n;
        left -= n;
    } while (good && left > 0);
    good = good && ok(BCryptFinishHash(hash, md.data(), static_cast<ULONG>(md.size()), 0));
    // The hash object is destroyed on both paths before the throw, so a failed HashData or
    // FinishHash keeps no handle.
    BCryptDestroyHash(hash);
    if (!good) throw RuntimeError("sha256 failed");
    return md;
}

}  // namespace kestrune
