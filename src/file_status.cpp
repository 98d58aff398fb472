/*
 * Turns the system's status of a path, descriptor, directory entry or C stream into one
 * fileStatus. Each query fills a local system struct and, on success, passes it to convert, which
 * overwrites the whole result. On failure the query returns the error number first, so the
 * caller's fileStatus stays as it was.
 */
#include "file_status.h"

#include <cerrno>
#ifndef _WIN32
#include <fcntl.h>
#endif
#include <sys/stat.h>
#include <sys/types.h>
#if defined(__linux__) && defined(__x86_64__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace fwdesc {

namespace {

#ifdef _WIN32
using systemStatus = struct __stat64;
bool isRegular(const systemStatus& s) { return (s.st_mode & _S_IFMT) == _S_IFREG; }
bool isDirectory(const systemStatus& s) { return (s.st_mode & _S_IFMT) == _S_IFDIR; }
#else
using systemStatus = struct stat;
bool isRegular(const systemStatus& s) { return S_ISREG(s.st_mode); }
bool isDirectory(const systemStatus& s) { return S_ISDIR(s.st_mode); }
#endif

int convert(const systemStatus& from, fileStatus* to)
{
    to->regular = isRegular(from);
    to->directory = isDirectory(from);
    // A negative size becomes 0; cast directly, -1 would turn into 18446744073709551615.
    to->size = from.st_size > 0 ? static_cast<std::uint64_t>(from.st_size) : 0;
    to->device = static_cast<std::uint64_t>(from.st_dev);
    to->inode = static_cast<std::uint64_t>(from.st_ino);
#ifdef _WIN32
    to->modifiedNs = static_cast<std::int64_t>(from.st_mtime) * 1000000000;
    to->changedNs = static_cast<std::int64_t>(from.st_ctime) * 1000000000;
#else
    // Widened before multiplying, so a 32-bit time_t cannot overflow: 5 s and 250 ns give
    // 5000000250.
    to->modifiedNs = static_cast<std::int64_t>(from.st_mtim.tv_sec) * 1000000000 + from.st_mtim.tv_nsec;
    to->changedNs = static_cast<std::int64_t>(from.st_ctim.tv_sec) * 1000000000 + from.st_ctim.tv_nsec;
#endif
    return 0;
}

} // namespace

// Never 0, since callers take 0 as success. Call it right after the failure, before another call
// can change errno.
int lastSystemError() { return errno != 0 ? errno : EIO; }

int statPath(const char* path, fileStatus* status)
{
    systemStatus s;
#ifdef _WIN32
    if (_stat64(path, &s) != 0)
#else
    if (stat(path, &s) != 0)
#endif
        return lastSystemError();
    return convert(s, status);
}

namespace {

// glibc's fstat asks the kernel through fstatat with an empty path, which
// the kernel first copies in and checks: on a named image that is a
// twentieth of the call. On x86-64 Linux the kernel's own fstat fills the
// same struct stat, and is asked directly.
int statOfDescriptor(int descriptor, systemStatus* s)
{
#ifdef _WIN32
    return _fstat64(descriptor, s);
#elif defined(__linux__) && defined(__x86_64__) && defined(SYS_fstat)
    // syscall() reports failure as fstat does, -1 with errno set, so statDescriptor handles every
    // branch alike.
    return static_cast<int>(syscall(SYS_fstat, descriptor, s));
#else
    return fstat(descriptor, s);
#endif
}

} // namespace

int statDescriptor(int descriptor, fileStatus* status)
{
    systemStatus s;
    if (statOfDescriptor(descriptor, &s) != 0)
        return lastSystemError();
    return convert(s, status);
}

#ifndef _WIN32
int statInDirectory(int directory, const char* name, bool followLinks, fileStatus* status)
{
    systemStatus s;
    // Unfollowed, a symbolic link comes out neither regular nor directory.
    if (fstatat(directory, name, &s, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return lastSystemError();
    return convert(s, status);
}
#endif

// Bytes still in the stream's write buffer are not in the size.
int statOpenFile(std::FILE* file, fileStatus* status)
{
#ifdef _WIN32
    return statDescriptor(_fileno(file), status);
#else
    return statDescriptor(fileno(file), status);
#endif
}

} // namespace fwdesc
