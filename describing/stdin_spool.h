// Standard input as a file that can be opened by a path, for as long as
// the entries that name it are described. On Linux an unnamed temporary
// file (nothing to clean up, even when the run is killed) reached as
// /proc/self/fd/N; on Windows a named temporary file, removed when the
// spool goes. A regular file on standard input is opened by its own
// descriptor's path on Linux, without a copy.
#ifndef FWDESC_DESCRIBING_STDIN_SPOOL_H
#define FWDESC_DESCRIBING_STDIN_SPOOL_H

#include <string>

namespace fwdesc::describing {

class stdinSpool {
public:
    // Copies standard input to its end.
    stdinSpool();
    ~stdinSpool();
    stdinSpool(const stdinSpool&) = delete;
    stdinSpool& operator=(const stdinSpool&) = delete;

    // Where to open it; empty when it could not be spooled.
    const std::string& path() const { return path_; }
    // Why it could not be spooled ("cannot read standard input: ..."),
    // else empty.
    const std::string& error() const { return error_; }

private:
    void spool();
    void fail(const std::string& what, int error);
#ifdef _WIN32
    void copyStdin(void* out);
#else
    static int openTemporary();
    int fd_ = -1;
#endif
    std::string path_;
    std::string error_;
};

} // namespace fwdesc::describing

#endif
