// SHA-256 through Windows' CNG (bcrypt.dll).
#include "describing/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <vector>

namespace fwdesc::describing {

// Both handles start null so the destructor can tell which were obtained.
struct sha256Hash::state {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::vector<UCHAR> object; // the hash's working memory, ours to hold
};

namespace {

// NTSTATUS is signed: success and informational codes are zero or above, warnings and errors are
// negative and count as failures here.
bool succeeded(NTSTATUS status)
{
    return status >= 0;
}

} // namespace

sha256Hash::sha256Hash() : state_(std::make_unique<state>())
{
    if (!succeeded(BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
        throw hashError("SHA-256 cannot be set up");
    DWORD objectSize = 0;
    ULONG got = 0;
    if (!succeeded(BCryptGetProperty(state_->algorithm, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectSize),
                                     sizeof objectSize, &got, 0)))
        throw hashError("SHA-256 cannot be set up");
    // Sized before the hash is created and not resized afterwards, because CNG keeps working in
    // this buffer and a reallocation would leave it pointing at freed memory.
    state_->object.resize(objectSize);
    if (!succeeded(BCryptCreateHash(state_->algorithm, &state_->hash, state_->object.data(), objectSize, nullptr, 0,
                                    0)))
        throw hashError("SHA-256 cannot be set up");
}

sha256Hash::~sha256Hash()
{
    // The hash goes before its provider, and both before the members, so the working memory is
    // still there while CNG tears the hash down.
    if (state_->hash != nullptr)
        BCryptDestroyHash(state_->hash);
    if (state_->algorithm != nullptr)
        BCryptCloseAlgorithmProvider(state_->algorithm, 0);
}

void sha256Hash::update(const void* data, std::size_t size)
{
    // BCryptHashData takes at most 4 GiB - 1 bytes a call.
    auto* bytes = static_cast<UCHAR*>(const_cast<void*>(data));
    while (size > 0) {
        // Pieces of at most 1 GiB keep the cast to ULONG lossless: 2.5 GiB goes in as 1, 1 and 0.5
        // GiB. A size of zero makes no call.
        const ULONG part = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
        if (!succeeded(BCryptHashData(state_->hash, bytes, part, 0)))
            throw hashError("SHA-256 cannot take the bytes");
        bytes += part;
        size -= part;
    }
}

std::string sha256Hash::hexDigest()
{
    UCHAR digest[32];
    if (!succeeded(BCryptFinishHash(state_->hash, digest, sizeof digest, 0)))
        throw hashError("SHA-256 cannot be finished");
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (UCHAR b : digest) {
        // High four bits first: 0xAF gives "af", and 32 bytes give 64 characters.
        hex += digits[b >> 4];
        hex += digits[b & 0xF];
    }
    return hex;
}

} // namespace fwdesc::describing
