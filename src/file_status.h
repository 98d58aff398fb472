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
    // Which file it is and when it last changed, as a census tells a file
    // it has seen before: the device and inode, and the times of the last
    // change of its bytes and of its status, in nanoseconds since the epoch
    // (whole seconds on Windows).
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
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
#ifndef _WIN32
// The entry `name` of the open directory `directory`; a symbolic link
// itself unless `followLinks`.
int statInDirectory(int directory, const char* name, bool followLinks, fileStatus* status);
#endif

} // namespace fwdesc

#endif
