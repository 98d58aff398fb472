#include "regular_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace fwdesc::python {

namespace {

std::string openErrorReason(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR: return "missing";
    case EACCES:
    case EPERM: return "permission denied";
    case ELOOP: return "symbolic link loop";
    default: return std::strerror(error);
    }
}

std::string notRegularReason(const struct stat& status)
{
    return S_ISDIR(status.st_mode) ? "not a regular file: directory" : "not a regular file";
}

} // namespace

std::FILE* openRegularFile(const std::string& path, std::string* error)
{
    // One path lookup on the common path: open, then look at what was
    // opened. O_NONBLOCK has no effect on reading a regular file.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat status;
    if (fd < 0) {
        const int openError = errno;
        // A directory or a socket that cannot be opened is still reported
        // for what it is, as when it can.
        if (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
            *error = notRegularReason(status);
        else
            *error = openErrorReason(openError);
        return nullptr;
    }
    const bool known = fstat(fd, &status) == 0;
    if (!known || !S_ISREG(status.st_mode)) {
        *error = known ? notRegularReason(status) : "not a regular file";
        close(fd);
        return nullptr;
    }
    std::FILE* file = fdopen(fd, "rb");
    if (file == nullptr) {
        *error = std::strerror(errno);
        close(fd);
    }
    return file;
}

} // namespace fwdesc::python
