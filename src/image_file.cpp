#include "image_file.h"

#include <cerrno>

#include "file_status.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace fwdesc {

namespace {

void closeDescriptor(int descriptor)
{
#ifdef _WIN32
    _close(descriptor);
#else
    // Not retried on EINTR: the descriptor is released either way.
    ::close(descriptor);
#endif
}

} // namespace

imageFile::imageFile(const char* path) noexcept
{
    open(path);
}

#ifndef _WIN32
imageFile::imageFile(int descriptor, int openError) noexcept
{
    if (descriptor < 0) {
        failure_ = openFailure::cannotOpen;
        errorNumber_ = openError != 0 ? openError : EIO;
        return;
    }
    adopt(descriptor);
}
#endif

imageFile::~imageFile()
{
    if (descriptor_ >= 0)
        closeDescriptor(descriptor_);
}

void imageFile::open(const char* path) noexcept
{
    if (path == nullptr) {
        failure_ = openFailure::noPath;
        errorNumber_ = EINVAL;
        return;
    }
#ifdef _WIN32
    fileStatus status;
    // Opening does not block here, and the path's status is not asked
    // first: it fails on long paths that the open takes. A device name
    // (CON, NUL, COM1 ...) opens, and the check below refuses it before
    // anything is read.
    const int fd = _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
#else
    // Without blocking: opening a FIFO without a writer returns at once,
    // and what was opened is checked before anything is read. The flag
    // stays: only a regular file is kept, and reads of a regular file do
    // not heed it. A directory opens read-only and is refused here too.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
#endif
    if (fd < 0) {
        refuseUnopenable(path, lastSystemError());
        return;
    }
    adopt(fd);
}

// Keeps the descriptor just opened when it is a regular file.
void imageFile::adopt(int fd) noexcept
{
    fileStatus status;
    errorNumber_ = statDescriptor(fd, &status);
    if (errorNumber_ != 0 || !status.regular) {
        failure_ = errorNumber_ != 0 ? openFailure::cannotOpen : openFailure::notRegularFile;
        directory_ = status.directory;
        closeDescriptor(fd);
        return;
    }
    status_ = status;
    descriptor_ = fd;
}

// The open failed with `openError`. A path that exists but is no regular
// file (a directory, FIFO, socket or device the system would not open, or
// not for this user) is refused as such, as when its status is asked
// first. (Windows does not open a directory; a device there opens.)
void imageFile::refuseUnopenable(const char* path, int openError) noexcept
{
    failure_ = openFailure::cannotOpen;
    errorNumber_ = openError;
    fileStatus status;
#ifdef _WIN32
    const bool refused = statPath(path, &status) == 0 && status.directory;
#else
    const bool refused = statPath(path, &status) == 0 && !status.regular;
#endif
    if (refused) {
        failure_ = openFailure::notRegularFile;
        directory_ = status.directory;
    }
}

} // namespace fwdesc
