#include "image_file.h"

#include <cerrno>

#include "file_status.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fwdesc {

namespace {

int lastError() { return errno != 0 ? errno : EIO; }

} // namespace

imageFile::imageFile(const char* path) noexcept
{
    open(path);
    if (file_ != nullptr)
        makeUnbuffered();
}

imageFile::~imageFile()
{
    if (file_ != nullptr)
        std::fclose(file_);
}

void imageFile::open(const char* path) noexcept
{
    if (path == nullptr) {
        failure_ = openFailure::noPath;
        errorNumber_ = EINVAL;
        return;
    }
    fileStatus status;
#ifdef _WIN32
    // Opening does not block here, and the path's status is not asked
    // first: it fails on long paths that the open takes. A device name
    // (CON, NUL, COM1 ...) opens, and the check below refuses it before
    // anything is read.
    file_ = std::fopen(path, "rb");
    if (file_ == nullptr) {
        errorNumber_ = lastError();
        failure_ = openFailure::cannotOpen;
        if (statPath(path, &status) == 0 && status.directory) {
            failure_ = openFailure::notRegularFile;
            directory_ = true;
        }
        return;
    }
#else
    // The path's status first, so that a device is never even opened.
    errorNumber_ = statPath(path, &status);
    if (errorNumber_ != 0) {
        failure_ = openFailure::cannotOpen;
        return;
    }
    if (!status.regular) {
        failure_ = openFailure::notRegularFile;
        directory_ = status.directory;
        return;
    }
    // Without blocking: the path may have been replaced by a FIFO since.
    // The flag stays: only a regular file is kept (checked below), and
    // reads of a regular file do not heed it.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        failure_ = openFailure::cannotOpen;
        errorNumber_ = lastError();
        return;
    }
    file_ = fdopen(fd, "rb");
    if (file_ == nullptr) {
        failure_ = openFailure::cannotOpen;
        errorNumber_ = lastError();
        ::close(fd);
        return;
    }
#endif
    // What was opened is checked again, in case the path changed between.
    errorNumber_ = statOpenFile(file_, &status);
    if (errorNumber_ != 0 || !status.regular) {
        failure_ = errorNumber_ != 0 ? openFailure::cannotOpen : openFailure::notRegularFile;
        directory_ = status.directory;
        std::fclose(file_);
        file_ = nullptr;
    }
}

// The readers ask for what they need: the 64-byte lead, a 16-byte header,
// a 512-byte header, and chunks of 64 KiB that the walk and the word sum
// read into aligned buffers of their own. A stream buffer would only copy
// those chunks once more and make the small reads fetch far more than they
// take; unbuffered, each read is one system call of the size asked. (If
// the runtime refuses, the stream keeps its own buffer: same answers.)
void imageFile::makeUnbuffered() noexcept
{
    std::setvbuf(file_, nullptr, _IONBF, 0);
}

} // namespace fwdesc
