// Reading an open file, the one way the library reads: every read is
// checked, retried when a signal interrupts it and continued after a short
// one, so that only the end of the file or a real error stops it, and the
// reader says which of the two it was. (A C stream would turn an
// interrupted read into an error or an end it then reports through flags;
// there is none here.)
//
// The readers each go back to the file's start and read its first bytes
// again; a small image is read whole by the first of them. So the reader
// reads ahead: a request for fewer bytes than the read-ahead holds asks the
// system for a read-ahead's worth, and what the readers ask for again of
// those bytes, after going back, is taken from there without another read
// or seek. Only the first seek always goes to the file, so that a file
// that cannot be positioned (a pipe) is refused as it would be without the
// read-ahead, whatever its size. A read error or the file's end is met
// only when a request needs bytes past those that arrived.
#ifndef FWDESC_FILE_READER_H
#define FWDESC_FILE_READER_H

#include <cstddef>
#include <cstdint>

#include "file_status.h"

namespace fwdesc {

// The calls a reader makes on its file. The library makes those of a file
// descriptor (descriptorAccess); tests and fuzzing put their own in their
// place, to interrupt, shorten or fail reads at chosen positions.
struct fileAccess {
    // One read of at most `size` bytes (`size` > 0) at the current
    // position: the count, 0 at the end of the file, or -1 with the
    // system's error number in `*error` (EINTR when a signal interrupted
    // the read before anything arrived).
    std::ptrdiff_t (*read)(void* handle, void* buffer, std::size_t size, int* error);
    // Moves to `offset` bytes from the start: 0, or the error number.
    int (*seek)(void* handle, std::uint64_t offset);
    // The file's status: 0, or the error number.
    int (*status)(void* handle, fileStatus* status);
};

// The calls on a file descriptor; the handle points to the descriptor (an
// int). On Windows, a descriptor of the C runtime's low-level I/O.
const fileAccess& descriptorAccess();

// Called with the bytes read from a file: every byte once, in file order
// from the first, whatever the readers read again after a rewind.
using byteObserver = void (*)(const std::uint8_t* bytes, std::size_t count, void* context);

// How a read of a stated count ended.
enum class readEnd {
    complete,  // every byte asked for arrived
    endOfFile, // the file ended first
    error,     // the system reported an error: errorNumber()
};

// What one read from the system asks for when a request is smaller: a
// whole block of the word sum, and a small image whole.
constexpr std::size_t readAheadSize = 4096;

class fileReader {
public:
    fileReader(const fileAccess& access, void* handle) noexcept : access_(&access), handle_(handle) {}

    // Reads `size` bytes into `buffer`, asking again after an interrupted
    // or short read, until all have arrived, the file has ended or a read
    // failed. `*got` tells how many arrived.
    readEnd read(void* buffer, std::size_t size, std::size_t* got);

    // Back to the file's start, as each reader goes before it reads. False
    // when the file cannot be positioned (a pipe): what it would deliver
    // next is not the file's start.
    bool rewind() { return seek(0); }
    bool seek(std::uint64_t offset);

    // The open file's status: 0, or the system's error number.
    int status(fileStatus* status) const { return access_->status(handle_, status); }

    // The observer of every byte read, set before the first read (null:
    // none).
    void observeBytes(byteObserver observer, void* context)
    {
        observer_ = observer;
        observerContext_ = context;
    }
    // How many of the file's first bytes the observer has seen, and
    // whether a read then found the end of the file right behind them.
    std::uint64_t observedBytes() const { return observed_; }
    bool observedToEnd() const { return observedToEnd_; }

    // The system's error number of the last read that failed.
    int errorNumber() const { return errorNumber_; }

private:
    // One read from the system, retried when interrupted: the count, 0 at
    // the end of the file, or -1 with errorNumber_ set.
    std::ptrdiff_t readOnce(void* buffer, std::size_t size);
    // The read-ahead's bytes at the position, if it holds any.
    std::size_t aheadAvailable() const;
    void observe(const std::uint8_t* bytes, std::size_t count);

    const fileAccess* access_;
    void* handle_;
    std::uint64_t position_ = 0;
    bool positionKnown_ = true; // false after a failed seek, until one succeeds
    bool seekMade_ = false;     // a seek on the file has succeeded
    // The read-ahead holds the file's bytes [aheadStart_, aheadStart_ +
    // aheadLength_); the file's own position is then right behind them.
    std::uint64_t aheadStart_ = 0;
    std::size_t aheadLength_ = 0;
    std::uint8_t ahead_[readAheadSize];
    byteObserver observer_ = nullptr;
    void* observerContext_ = nullptr;
    std::uint64_t observed_ = 0;
    bool observedToEnd_ = false;
    int errorNumber_ = 0;
};

} // namespace fwdesc

#endif
