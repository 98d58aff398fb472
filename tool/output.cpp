/*
 * Writes to stdout and turns a failure into a writeError, at once in writeOut or later in
 * flushOut. Buffered data can still be lost after writeOut returns, so a run must end with
 * flushOut.
 */
#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace fwdesc::tool {

namespace {

[[noreturn]] void throwWriteError(int error)
{
    throw writeError(error != 0 ? std::strerror(error) : "output stream failed");
}

} // namespace

void useLargeOutputBuffer()
{
    // Static, because stdout goes on using the buffer after this function returns. setvbuf must
    // come before the first output.
    static char buffer[64 * 1024];
    if (isatty(fileno(stdout)) == 0)
        std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
}

void writeOut(const void* data, std::size_t size)
{
    if (size == 0)
        return;
    // Cleared so that an old error is not given as the reason for this failure.
    errno = 0;
    if (std::fwrite(data, 1, size, stdout) != size || std::ferror(stdout))
        throwWriteError(errno);
}

void writeOut(const std::string& text)
{
    writeOut(text.data(), text.size());
}

void flushOut()
{
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        throwWriteError(errno);
    // CLI11 prints through std::cout, which writes through stdout's stdio
    // buffer: its state tells about those writes.
    std::cout.flush();
    if (!std::cout)
        throwWriteError(errno);
}

} // namespace fwdesc::tool
