/*
 * Turns standard input into something that can be opened by path, doing all the work in the
 * constructor and recording a failure as text instead of throwing. Windows copies the stream into
 * a named temporary file, which the destructor deletes. Elsewhere a regular file is used in place,
 * and other input is copied to a temporary file whose descriptor the object holds until it is
 * destroyed. The path is usable only while the object lives.
 */
#include "describing/stdin_spool.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "file_status.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fwdesc::describing {

stdinSpool::stdinSpool()
{
    spool();
}

stdinSpool::~stdinSpool()
{
#ifdef _WIN32
    if (!path_.empty())
        DeleteFileA(path_.c_str());
#else
    if (fd_ >= 0)
        close(fd_);
#endif
}

void stdinSpool::fail(const std::string& what, int error)
{
    error_ = "cannot read standard input: " + what + ": " + std::strerror(error);
}

#ifdef _WIN32

void stdinSpool::spool()
{
    char dir[MAX_PATH + 1];
    char name[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof dir, dir);
    // GetTempFileNameA given 0 picks a unique name and also creates the file.
    if (length == 0 || length > MAX_PATH || GetTempFileNameA(dir, "fwd", 0, name) == 0) {
        error_ = "cannot read standard input: no temporary file";
        return;
    }
    // Stored before the file is opened, so that the destructor deletes it even if opening or
    // copying fails.
    path_ = name;
    // Text mode would turn CR LF into LF and stop at a Ctrl-Z byte.
    _setmode(_fileno(stdin), _O_BINARY);
    std::FILE* out = std::fopen(name, "wb");
    if (out == nullptr) {
        fail("temporary file", errno);
        return;
    }
    copyStdin(out);
    // Closing flushes the last buffered bytes, so a full disk may show only here; an earlier error
    // is kept.
    if (std::fclose(out) != 0 && error_.empty())
        fail("temporary file", errno);
}

void stdinSpool::copyStdin(void* to)
{
    auto* out = static_cast<std::FILE*>(to);
    char buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
        if (std::fwrite(buffer, 1, got, out) != got) {
            fail("temporary file", errno);
            return;
        }
    }
    if (std::ferror(stdin))
        fail("read", errno);
}

#else

void stdinSpool::spool()
{
    fileStatus status;
    // fd_ stays -1 here, so the destructor leaves standard input open.
    if (statDescriptor(STDIN_FILENO, &status) == 0 && status.regular) {
        path_ = "/proc/self/fd/0";
        return;
    }
    fd_ = openTemporary();
    if (fd_ < 0) {
        fail("temporary file", errno);
        return;
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got == 0)
            return;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            fail("read", errno);
            return;
        }
        // A write may take only part: if 40000 of 65536 bytes go out, the next pass writes the
        // other 25536 from offset 40000.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = write(fd_, buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                fail("temporary file", errno);
                return;
            }
            done += put;
        }
    }
}

int stdinSpool::openTemporary()
{
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
#ifdef O_TMPFILE
    const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
#endif
    // No unnamed files on this file system: a named one, unlinked at once.
    std::string name = dir + "/fwdesc-stdin-XXXXXX";
    // mkstemp replaces the X's in place, so the unlink below uses the real name.
    const int named = mkstemp(name.data());
    if (named >= 0)
        unlink(name.c_str());
    return named;
}

#endif

} // namespace fwdesc::describing
