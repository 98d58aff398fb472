#include "file_reader.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include <stdio.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace fwdesc {

namespace {

// No single request asks for more than this: the count fits the return
// type on every system (Windows' _read returns an int), and a larger read
// is just several.
constexpr std::size_t largestRequest = std::size_t{1} << 30;

std::ptrdiff_t readDescriptor(void* handle, void* buffer, std::size_t size, int* error)
{
    const int descriptor = *static_cast<const int*>(handle);
    const std::size_t ask = size < largestRequest ? size : largestRequest;
#ifdef _WIN32
    const int n = _read(descriptor, buffer, static_cast<unsigned>(ask));
#else
    const ssize_t n = ::read(descriptor, buffer, ask);
#endif
    if (n < 0) {
        *error = lastSystemError();
        return -1;
    }
    return static_cast<std::ptrdiff_t>(n);
}

int seekDescriptor(void* handle, std::uint64_t offset)
{
    const int descriptor = *static_cast<const int*>(handle);
#ifdef _WIN32
    using fileOffset = long long;
#else
    using fileOffset = off_t;
#endif
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<fileOffset>::max()))
        return EINVAL;
#ifdef _WIN32
    if (_lseeki64(descriptor, static_cast<fileOffset>(offset), SEEK_SET) < 0)
#else
    if (::lseek(descriptor, static_cast<fileOffset>(offset), SEEK_SET) < 0)
#endif
        return lastSystemError();
    return 0;
}

int statusOfDescriptor(void* handle, fileStatus* status)
{
    return statDescriptor(*static_cast<const int*>(handle), status);
}

constexpr fileAccess descriptorCalls{readDescriptor, seekDescriptor, statusOfDescriptor};

} // namespace

const fileAccess& descriptorAccess() { return descriptorCalls; }

std::ptrdiff_t fileReader::readOnce(void* buffer, std::size_t size)
{
    for (;;) {
        int error = 0;
        const std::ptrdiff_t n = access_->read(handle_, buffer, size, &error);
        if (n < 0 && error == EINTR)
            continue;
        if (n < 0) {
            errorNumber_ = error != 0 ? error : EIO;
            return -1;
        }
        // More than was asked for is a broken read: no count past the
        // buffer is ever taken.
        if (static_cast<std::size_t>(n) > size) {
            errorNumber_ = EIO;
            return -1;
        }
        return n;
    }
}

std::size_t fileReader::aheadAvailable() const
{
    if (!positionKnown_ || position_ < aheadStart_ || position_ - aheadStart_ >= aheadLength_)
        return 0;
    return aheadLength_ - static_cast<std::size_t>(position_ - aheadStart_);
}

readEnd fileReader::read(void* buffer, std::size_t size, std::size_t* got)
{
    auto* at = static_cast<std::uint8_t*>(buffer);
    std::size_t total = 0;
    readEnd end = readEnd::complete;
    while (total < size) {
        const std::size_t want = size - total;
        if (const std::size_t held = aheadAvailable(); held > 0) {
            const std::size_t count = held < want ? held : want;
            std::memcpy(at + total, ahead_ + (position_ - aheadStart_), count);
            observe(at + total, count);
            total += count;
            continue;
        }
        // Past the read-ahead the file's own position is the reader's. A
        // request as large as the read-ahead goes straight to the caller's
        // buffer, and so does any read where the position is not known.
        bool direct = want >= readAheadSize || !positionKnown_;
        std::ptrdiff_t n = direct ? readOnce(at + total, want) : readOnce(ahead_, readAheadSize);
        if (n < 0 && !direct) {
            // What failed may lie past the bytes asked for (a device fails
            // a whole request over a bad block): those alone are asked
            // for, and only their failure counts.
            direct = true;
            n = readOnce(at + total, want);
        }
        aheadStart_ = position_;
        aheadLength_ = 0;
        if (n < 0) {
            end = readEnd::error;
            break;
        }
        if (n == 0) {
            if (positionKnown_ && position_ == observed_)
                observedToEnd_ = true;
            end = readEnd::endOfFile;
            break;
        }
        const auto count = static_cast<std::size_t>(n);
        if (!direct) {
            aheadLength_ = count;
            continue;
        }
        observe(at + total, count);
        total += count;
        aheadStart_ = position_;
    }
    *got = total;
    return end;
}

// A position inside the read-ahead, or right behind it where the file
// already is, needs no seek once the file is known to take one.
bool fileReader::seek(std::uint64_t offset)
{
    const bool inAhead = positionKnown_ && offset >= aheadStart_ && offset - aheadStart_ <= aheadLength_;
    if (inAhead && seekMade_) {
        position_ = offset;
        return true;
    }
    // The first seek goes to the file even inside the read-ahead: to where
    // the file already is, which leaves the read-ahead as it is.
    const std::uint64_t target = inAhead ? aheadStart_ + aheadLength_ : offset;
    if (access_->seek(handle_, target) != 0) {
        positionKnown_ = false;
        aheadLength_ = 0;
        return false;
    }
    seekMade_ = true;
    if (!inAhead) {
        aheadStart_ = offset;
        aheadLength_ = 0;
    }
    position_ = offset;
    positionKnown_ = true;
    return true;
}

// Reads start at the file's start, or after a seek, and go forward; of
// the bytes at [position, position + count), those past the ones already
// seen are new. Bytes read where the position is not known, or after a
// seek past what was seen, are not shown: they would leave a gap.
void fileReader::observe(const std::uint8_t* bytes, std::size_t count)
{
    if (!positionKnown_)
        return;
    const std::uint64_t start = position_;
    position_ += count;
    if (position_ <= observed_ || start > observed_)
        return;
    const auto skip = static_cast<std::size_t>(observed_ - start);
    if (observer_ != nullptr)
        observer_(bytes + skip, count - skip, observerContext_);
    observed_ = position_;
}

} // namespace fwdesc
