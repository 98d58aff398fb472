#include "image_file.h"

#include <cerrno>

#include "file_status.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fwdesc {

namespace {

#ifndef FWDESC_STREAM_BUFFER_SIZE
#define FWDESC_STREAM_BUFFER_SIZE (64 * 1024)
#endif

// Large, so that the word sum's 4096-byte blocks do not each cost a system
// call, and page-aligned, so the reads into it are fast.
constexpr std::size_t streamBufferSize = FWDESC_STREAM_BUFFER_SIZE;

int lastError() { return errno != 0 ? errno : EIO; }

} // namespace

imageFile::imageFile(const char* path) noexcept
{
    open(path);
    if (file_ != nullptr)
        attachBuffer();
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
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        failure_ = openFailure::cannotOpen;
        errorNumber_ = lastError();
        return;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        failure_ = openFailure::cannotOpen;
        errorNumber_ = lastError();
        ::close(fd);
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

// Without a buffer of its own the stream keeps the runtime's.
void imageFile::attachBuffer() noexcept
{
    buffer_.emplace(streamBufferSize);
    if (buffer_->data() == nullptr ||
        std::setvbuf(file_, reinterpret_cast<char*>(buffer_->data()), _IOFBF,
                     buffer_->size()) != 0)
        buffer_.reset();
}

} // namespace fwdesc
