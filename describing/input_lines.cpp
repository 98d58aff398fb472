#include "describing/input_lines.h"

#include <cerrno>
#include <cstring>

#include "describing/escape_text.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fwdesc::describing {

namespace {

constexpr std::size_t readSize = 64 * 1024;

std::string lengthText(std::size_t bytes)
{
    // Whole mebibytes are shown as MiB and the rest in KiB, rounded down: 65536 gives "64 KiB" and
    // 1048576 gives "1 MiB".
    return bytes % (1024 * 1024) == 0 ? std::to_string(bytes / (1024 * 1024)) + " MiB"
                                      : std::to_string(bytes / 1024) + " KiB";
}

#ifndef _WIN32
// A device gives no end (a disk, /dev/zero) or is no list at all; only a
// terminal and /dev/null are read as one.
bool refusedDevice(int fd)
{
    struct stat status;
    if (::fstat(fd, &status) != 0)
        return false; // the read will tell
    if (S_ISBLK(status.st_mode))
        return true;
    if (!S_ISCHR(status.st_mode) || ::isatty(fd))
        return false;
    // Compares device numbers, not names, so /dev/null is recognised under whatever name it was
    // opened. If it cannot be looked up, the device is refused.
    struct stat null;
    return ::stat("/dev/null", &null) != 0 || !S_ISCHR(null.st_mode) || null.st_rdev != status.st_rdev;
}
#endif

} // namespace

std::string quotedInput(const std::string& text)
{
    if (text.size() <= maxQuotedInput)
        return escapeBytes(text);
    // The cut is made before escaping, so no \xHH is split; 200 bytes can still become 800
    // characters before the dots.
    return escapeBytes(text.data(), maxQuotedInput) + "...";
}

inputLines::inputLines(const std::string& name, const char* what, char separator, std::size_t maxLength)
    : name_(name), what_(what), separator_(separator), maxLength_(maxLength)
{
    const auto fail = [&](const std::string& why) {
        return inputError(std::string("cannot read ") + what_ + " " + pathText(name_) + ": " + why);
    };
    if (name == "-") {
        fd_ = 0;
#ifdef _WIN32
        _setmode(0, _O_BINARY);
#endif
    } else {
#ifdef _WIN32
        fd_ = ::_open(name.c_str(), _O_RDONLY | _O_BINARY);
#else
        do
            fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        while (fd_ < 0 && errno == EINTR);
#endif
        if (fd_ < 0)
            throw fail(std::strerror(errno));
        ownsFd_ = true;
    }
#ifndef _WIN32
    if (refusedDevice(fd_)) {
        if (ownsFd_)
            ::close(fd_);
        throw fail("a device, not a file or a pipe");
    }
#endif
    buffer_.resize(maxLength_ + readSize);
}

inputLines::~inputLines()
{
    if (ownsFd_) {
#ifdef _WIN32
        ::_close(fd_);
#else
        ::close(fd_);
#endif
    }
}

// Reads more after the unread bytes, which move to the front; false at
// the end of the input.
bool inputLines::fill()
{
    if (atEnd_)
        return false;
    if (start_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    for (;;) {
#ifdef _WIN32
        const int got = ::_read(fd_, buffer_.data() + end_, static_cast<unsigned>(buffer_.size() - end_));
#else
        const ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
#endif
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw inputError(std::string("cannot read ") + what_ + " " + pathText(name_) + ": " +
                             std::strerror(errno));
        if (got == 0) {
            atEnd_ = true;
            return false;
        }
        end_ += static_cast<std::size_t>(got);
        return true;
    }
}

bool inputLines::next(std::string* item, std::size_t* number)
{
    for (;;) {
        const char* begin = buffer_.data() + start_;
        const auto* found = static_cast<const char*>(std::memchr(begin, separator_, end_ - start_));
        std::size_t length = found != nullptr ? static_cast<std::size_t>(found - begin) : end_ - start_;
        if (length > maxLength_)
            throw malformedInput(pathText(name_) + ":" + std::to_string(number_ + 1) + ": longer than " +
                                 lengthText(maxLength_));
        if (found == nullptr && fill())
            continue;
        if (found == nullptr && length == 0)
            return false; // the end, after a separator or nothing
        ++number_;
        start_ += length + (found != nullptr ? 1 : 0);
        if (length == 0)
            continue;
        item->assign(begin, length);
        *number = number_;
        return true;
    }
}

bool inputLines::rewind()
{
#ifdef _WIN32
    if (::_lseeki64(fd_, 0, SEEK_SET) != 0)
        return false;
#else
    struct stat status;
    // Only regular files qualify, since a seek may report success on a device without going back.
    if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode) || ::lseek(fd_, 0, SEEK_SET) != 0)
        return false;
#endif
    // Buffered bytes belong to the old position and are dropped; atEnd_ must be cleared or fill()
    // would refuse to read again.
    start_ = end_ = 0;
    atEnd_ = false;
    number_ = 0;
    return true;
}

} // namespace fwdesc::describing
