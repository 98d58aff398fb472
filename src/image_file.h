// An image file open for binary reading, closed on every path out of the
// scope that opened it. It opens only a regular file, and never blocks on
// the way: a FIFO without a writer, a socket, a device or a directory is
// refused before anything is read from it. The library's entry and the
// tool both open files through it.
//
// Where the system has file descriptors, the stream is made on first use:
// a named image is judged by its first 64 bytes alone, read straight from
// the descriptor, and a call on one then costs no more system calls than
// open, status, read and close.
#ifndef FWDESC_IMAGE_FILE_H
#define FWDESC_IMAGE_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace fwdesc {

enum class openFailure {
    none,
    noPath,         // a null path
    cannotOpen,     // the system refused: see errorNumber()
    notRegularFile, // a directory, FIFO, socket or device
};

class imageFile {
public:
    explicit imageFile(const char* path) noexcept;
#ifndef _WIN32
    // Takes over `descriptor`, which the caller opened as the path's open
    // does (relative to a directory's descriptor, say), and keeps it only
    // when it is a regular file. A negative descriptor stands for an open
    // that failed with `openError`.
    imageFile(int descriptor, int openError) noexcept;
#endif
    ~imageFile();
    imageFile(const imageFile&) = delete;
    imageFile& operator=(const imageFile&) = delete;

    // Whether the file is open (a regular file).
    bool isOpen() const;
    // The open stream, made on first use; null when the open failed (or,
    // rarely, the stream could not be made: failure() then tells why).
    std::FILE* get() const;
    // Reads the file's first `size` bytes, before any other read. True
    // when all arrived; else `error` tells a read error from a short file.
    bool readStart(void* buffer, std::size_t size, bool* error) const;
    openFailure failure() const { return failure_; }
    // The system's error number for cannotOpen.
    int errorNumber() const { return errorNumber_; }
    // For notRegularFile: whether the path is a directory.
    bool isDirectory() const { return directory_; }
    // The size the open file's status gave, for an open file.
    std::uint64_t statedSize() const { return size_; }

private:
    void open(const char* path) noexcept;
#ifndef _WIN32
    void adopt(int descriptor) noexcept;
#endif
    void refuseUnopenable(const char* path, int openError) noexcept;
    void makeStream() const noexcept;

    int descriptor_ = -1; // where the stream is made on first use
    mutable std::FILE* file_ = nullptr;
    mutable openFailure failure_ = openFailure::none;
    mutable int errorNumber_ = 0;
    bool directory_ = false;
    std::uint64_t size_ = 0;
};

} // namespace fwdesc

#endif
