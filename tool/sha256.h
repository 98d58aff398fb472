// SHA-256 of a file's bytes, fed as they are read. The digest comes from
// the system's own well-kept implementation (OpenSSL's libcrypto on Linux,
// CNG on Windows), never from code of ours.
#ifndef FWDESC_TOOL_SHA256_H
#define FWDESC_TOOL_SHA256_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace fwdesc::tool {

// The hash could not be set up or fed (the system refused); what() says why.
struct hashError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The largest file hashed: a call reads no more than this of a file (the
// readers' bound on an image's size), so a larger one is not hashed.
constexpr std::uint64_t largestHashedFile = 0x7FFFFFFF;
constexpr const char* tooLargeToHash = "over 2147483647 bytes, not hashed";

class sha256Hash {
public:
    sha256Hash(); // throws hashError
    ~sha256Hash();
    sha256Hash(const sha256Hash&) = delete;
    sha256Hash& operator=(const sha256Hash&) = delete;

    void update(const void* data, std::size_t size); // throws hashError
    // The digest of all bytes fed, in lower-case hex; the hash is spent.
    std::string hexDigest(); // throws hashError

private:
    struct state;
    std::unique_ptr<state> state_;
};

} // namespace fwdesc::tool

#endif
