// SHA-256 through OpenSSL's libcrypto (EVP), which picks the CPU's SHA
// instructions when it has them.
#include "describing/sha256.h"

#include <openssl/evp.h>

namespace fwdesc::describing {

struct sha256Hash::state {
    EVP_MD_CTX* context = nullptr;
};

sha256Hash::sha256Hash() : state_(std::make_unique<state>())
{
    state_->context = EVP_MD_CTX_new();
    // The null check comes first, so initialising is not tried without a context.
    if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1)
        throw hashError("SHA-256 cannot be set up");
}

sha256Hash::~sha256Hash()
{
    // EVP_MD_CTX_free accepts null, so no check is needed.
    EVP_MD_CTX_free(state_->context);
}

void sha256Hash::update(const void* data, std::size_t size)
{
    // An empty piece counts as fed without a call, whatever its pointer.
    if (size != 0 && EVP_DigestUpdate(state_->context, data, size) != 1)
        throw hashError("SHA-256 cannot take the bytes");
}

std::string sha256Hash::hexDigest()
{
    // Room for the largest digest EVP can give; the call sets the length really used, 32 for
    // SHA-256, so the loop below writes 64 characters and not the whole buffer.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->context, digest, &length) != 1)
        throw hashError("SHA-256 cannot be finished");
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0xF];
    }
    return hex;
}

} // namespace fwdesc::describing
