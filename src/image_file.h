// An image file open for binary reading, closed on every path out of the
// scope that opened it. It opens only a regular file, and never blocks on
// the way: a FIFO without a writer, a socket, a device or a directory is
// refused before anything is read from it. The library's entry and the
// tool both open files through it.
#ifndef FWDESC_IMAGE_FILE_H
#define FWDESC_IMAGE_FILE_H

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
    ~imageFile();
    imageFile(const imageFile&) = delete;
    imageFile& operator=(const imageFile&) = delete;

    // The open stream, or null when the open failed.
    std::FILE* get() const { return file_; }
    openFailure failure() const { return failure_; }
    // The system's error number for cannotOpen.
    int errorNumber() const { return errorNumber_; }
    // For notRegularFile: whether the path is a directory.
    bool isDirectory() const { return directory_; }

private:
    void open(const char* path) noexcept;
    void makeUnbuffered() noexcept;

    std::FILE* file_ = nullptr;
    openFailure failure_ = openFailure::none;
    int errorNumber_ = 0;
    bool directory_ = false;
};

} // namespace fwdesc

#endif
