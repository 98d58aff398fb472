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

// The readers ask for what they need: the 64-byte lead, a 16-byte header,
// a 512-byte header, and chunks that the walk and the word sum read into
// aligned buffers of their own. A stream buffer would only copy those
// chunks once more and make the small reads fetch far more than they
// take; unbuffered, each read is one system call of the size asked. (If
// the runtime refuses, the stream keeps its own buffer: same answers.)
void makeUnbuffered(std::FILE* file) { std::setvbuf(file, nullptr, _IONBF, 0); }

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
    if (file_ != nullptr)
        std::fclose(file_);
#ifndef _WIN32
    else if (descriptor_ >= 0)
        ::close(descriptor_);
#endif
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
    file_ = std::fopen(path, "rb");
    if (file_ == nullptr) {
        refuseUnopenable(path, lastError());
        return;
    }
    errorNumber_ = statOpenFile(file_, &status);
    if (errorNumber_ != 0 || !status.regular) {
        failure_ = errorNumber_ != 0 ? openFailure::cannotOpen : openFailure::notRegularFile;
        directory_ = status.directory;
        std::fclose(file_);
        file_ = nullptr;
        return;
    }
    size_ = status.size;
    makeUnbuffered(file_);
#else
    // Without blocking: opening a FIFO without a writer returns at once,
    // and what was opened is checked before anything is read. The flag
    // stays: only a regular file is kept, and reads of a regular file do
    // not heed it. A directory opens read-only and is refused here too.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        refuseUnopenable(path, lastError());
        return;
    }
    adopt(fd);
#endif
}

#ifndef _WIN32
// Keeps the descriptor just opened when it is a regular file.
void imageFile::adopt(int fd) noexcept
{
    fileStatus status;
    errorNumber_ = statDescriptor(fd, &status);
    if (errorNumber_ != 0 || !status.regular) {
        failure_ = errorNumber_ != 0 ? openFailure::cannotOpen : openFailure::notRegularFile;
        directory_ = status.directory;
        ::close(fd);
        return;
    }
    size_ = status.size;
    descriptor_ = fd;
}
#endif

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

bool imageFile::isOpen() const { return file_ != nullptr || descriptor_ >= 0; }

std::FILE* imageFile::get() const
{
    if (file_ == nullptr && descriptor_ >= 0)
        makeStream();
    return file_;
}

void imageFile::makeStream() const noexcept
{
#ifndef _WIN32
    file_ = fdopen(descriptor_, "rb");
    if (file_ == nullptr) {
        failure_ = openFailure::cannotOpen;
        errorNumber_ = lastError();
        return;
    }
    makeUnbuffered(file_);
#endif
}

bool imageFile::readStart(void* buffer, std::size_t size, bool* error) const
{
    *error = false;
#ifndef _WIN32
    if (file_ == nullptr && descriptor_ >= 0) {
        auto* at = static_cast<char*>(buffer);
        std::size_t got = 0;
        while (got < size) {
            const ssize_t n = ::read(descriptor_, at + got, size - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                *error = n < 0;
                return false;
            }
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
#endif
    std::FILE* file = get();
    if (file == nullptr) {
        *error = true;
        return false;
    }
    if (std::fread(buffer, 1, size, file) == size)
        return true;
    *error = std::ferror(file) != 0;
    return false;
}

} // namespace fwdesc
