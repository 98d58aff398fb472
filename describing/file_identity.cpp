#include "describing/file_identity.h"

#include "file_status.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

namespace fwdesc::describing {

namespace {

// The most of an output's name a temporary's name holds: with its dot,
// `.fwdesc-` and the suffix, well within the 255 bytes a name may have.
constexpr std::size_t maxNameInTemporary = 200;
constexpr char temporaryMark[] = ".fwdesc-";
constexpr std::size_t temporaryMarkLength = sizeof temporaryMark - 1;
constexpr std::size_t temporarySuffixLength = 6;

#ifdef _WIN32
// Windows' _stat gives no file number: the handle's information has it.
int identifyHandle(HANDLE handle, fileIdentity* identity)
{
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information))
        return EIO;
    identity->device = information.dwVolumeSerialNumber;
    identity->file = (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    return 0;
}
#endif

bool isSuffixCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

int identifyPath(const std::string& path, fileIdentity* identity)
{
#ifdef _WIN32
    // Opened for no access at all, sharing everything: only to ask.
    const HANDLE handle = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
    const int error = identifyHandle(handle, identity);
    CloseHandle(handle);
    return error;
#else
    fileStatus status;
    if (const int error = statPath(path.c_str(), &status); error != 0)
        return error;
    *identity = {status.device, status.inode};
    return 0;
#endif
}

int identifyDescriptor(int descriptor, fileIdentity* identity)
{
#ifdef _WIN32
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    if (handle == INVALID_HANDLE_VALUE)
        return EBADF;
    return identifyHandle(handle, identity);
#else
    fileStatus status;
    if (const int error = statDescriptor(descriptor, &status); error != 0)
        return error;
    *identity = {status.device, status.inode};
    return 0;
#endif
}

std::string temporaryOutputName(const std::string& name, const std::string& suffix)
{
    return "." + name.substr(0, maxNameInTemporary) + temporaryMark + suffix;
}

bool isTemporaryOutputName(const std::string& name)
{
    const std::size_t tail = temporaryMarkLength + temporarySuffixLength;
    if (name.size() < 2 + tail || name[0] != '.')
        return false;
    const std::size_t mark = name.size() - tail;
    if (name.compare(mark, temporaryMarkLength, temporaryMark) != 0)
        return false;
    for (std::size_t i = mark + temporaryMarkLength; i < name.size(); ++i)
        if (!isSuffixCharacter(name[i]))
            return false;
    return true;
}

} // namespace fwdesc::describing
