// SHA-256 of a file's bytes, fed as they are read: the digest every front
// end (the tool, the Python module) gives. It comes from the system's own
// well-kept implementation (OpenSSL's libcrypto on Linux, CNG on Windows),
// never from code of ours. Its own library (fwdesc_sha256), so that only
// what hashes links the system's.
#ifndef FWDESC_DESCRIBING_SHA256_H
#define FWDESC_DESCRIBING_SHA256_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "describing/inspect_file.h"

namespace fwdesc::describing {

// The hash could not be set up or fed (the system refused); what() says why.
struct hashError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class sha256Hash : public byteDigest {
public:
    sha256Hash(); // throws hashError
    ~sha256Hash();
    sha256Hash(const sha256Hash&) = delete;
    sha256Hash& operator=(const sha256Hash&) = delete;

    void update(const void* data, std::size_t size) override; // throws hashError
    // The digest of all bytes fed, in lower-case hex; the hash is spent.
    std::string hexDigest() override; // throws hashError

private:
    struct state;
    std::unique_ptr<state> state_;
};

// For inspectOptions::sha256.
inline std::unique_ptr<byteDigest> makeSha256()
{
    return std::make_unique<sha256Hash>();
}

} // namespace fwdesc::describing

#endif
