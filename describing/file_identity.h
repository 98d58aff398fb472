// Which file a name stands for, whatever the name: two names of one file
// (a hard link, a symbolic link, `./x` and `x`) have one identity. A front
// end that writes a file while it reads others tells by it that an output
// would be an input, and knows its own temporary outputs again when a walk
// meets them.
#ifndef FWDESC_DESCRIBING_FILE_IDENTITY_H
#define FWDESC_DESCRIBING_FILE_IDENTITY_H

#include <cstdint>
#include <string>

namespace fwdesc::describing {

// The device (on Windows, the volume) and the file's number on it.
struct fileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;

    bool operator==(const fileIdentity& other) const { return device == other.device && file == other.file; }
    bool operator!=(const fileIdentity& other) const { return !(*this == other); }
};

// The identity of the file `path` names, links followed; of an open
// descriptor (on Windows, one of the C runtime's low-level I/O). Each
// returns 0, or the system's error number.
int identifyPath(const std::string& path, fileIdentity* identity);
int identifyDescriptor(int descriptor, fileIdentity* identity);

// The name of a temporary file an output named `name` is written into
// before it takes that name, in the same folder: `.NAME.fwdesc-` and
// `suffix` (six letters or digits, chosen at random). A long NAME is cut,
// so that the temporary's name is never much longer than the output's.
std::string temporaryOutputName(const std::string& name, const std::string& suffix);

// Whether `name` is made as temporaryOutputName makes one. (Whether the
// file is one of this process's own takes its identity.)
bool isTemporaryOutputName(const std::string& name);

} // namespace fwdesc::describing

#endif
