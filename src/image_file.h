// An image file open for binary reading, closed on every path out of the
// scope that opened it. It opens only a regular file, and never blocks on
// the way: a FIFO without a writer, a socket, a device or a directory is
// refused before anything is read from it. The library's entry and the
// tool both open files through it, and read it through its reader
// (file_reader.h) straight from the descriptor: a call on a named image
// costs no more system calls than open, status, read and close.
#ifndef FWDESC_IMAGE_FILE_H
#define FWDESC_IMAGE_FILE_H

#include <cstdint>

#include "file_reader.h"
#include "file_status.h"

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
    bool isOpen() const { return descriptor_ >= 0; }
    // The reader of the open file. Reading moves its position: each
    // reader of an image kind rewinds first.
    fileReader& reader() const { return reader_; }
    openFailure failure() const { return failure_; }
    // The system's error number for cannotOpen.
    int errorNumber() const { return errorNumber_; }
    // For notRegularFile: whether the path is a directory.
    bool isDirectory() const { return directory_; }
    // The size the open file's status gave, for an open file.
    std::uint64_t statedSize() const { return status_.size; }
    // The open file's whole status, for an open file.
    const fileStatus& status() const { return status_; }

private:
    void open(const char* path) noexcept;
    void adopt(int descriptor) noexcept;
    void refuseUnopenable(const char* path, int openError) noexcept;

    int descriptor_ = -1;
    mutable fileReader reader_{descriptorAccess(), &descriptor_};
    openFailure failure_ = openFailure::none;
    int errorNumber_ = 0;
    bool directory_ = false;
    fileStatus status_;
};

} // namespace fwdesc

#endif
