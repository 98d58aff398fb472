// What a path or an open file is, from its status: the one place the
// library and the tool ask the system, on POSIX systems and on Windows
// alike. Sizes are 64-bit on every target.
#ifndef FWDESC_FILE_STATUS_H
#define FWDESC_FILE_STATUS_H

#include <cstdint>
#include <cstdio>

namespace fwdesc {

struct fileStatus {
    bool regular = false;   // a regular file: its size is its length
    bool directory = false;
    std::uint64_t size = 0; // meaningful for regular files only
};

// The error number of the system call that just failed: errno, or EIO
// where the call left it 0.
int lastSystemError();

// Each returns 0, or the system's error number (errno) when the status
// could not be had.
int statPath(const char* path, fileStatus* status);
int statOpenFile(std::FILE* file, fileStatus* status);
// A file descriptor (on Windows, one of the C runtime's low-level I/O).
int statDescriptor(int descriptor, fileStatus* status);

} // namespace fwdesc

#endif
