#include "file_status.h"

#include <cerrno>
#include <sys/stat.h>
#include <sys/types.h>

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
    to->size = from.st_size > 0 ? static_cast<std::uint64_t>(from.st_size) : 0;
    return 0;
}

} // namespace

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

int statDescriptor(int descriptor, fileStatus* status)
{
    systemStatus s;
#ifdef _WIN32
    if (_fstat64(descriptor, &s) != 0)
#else
    if (fstat(descriptor, &s) != 0)
#endif
        return lastSystemError();
    return convert(s, status);
}

int statOpenFile(std::FILE* file, fileStatus* status)
{
#ifdef _WIN32
    return statDescriptor(_fileno(file), status);
#else
    return statDescriptor(fileno(file), status);
#endif
}

} // namespace fwdesc
