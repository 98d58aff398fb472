#include "inspect.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/types.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fwdesc::tool {

namespace {

std::string openErrorReason(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR: return "missing";
    case EACCES:
    case EPERM: return "permission denied";
#ifdef ELOOP
    case ELOOP: return "symbolic link loop";
#endif
    default: return std::strerror(error);
    }
}

#ifdef _WIN32
using fileStatus = struct __stat64;
int statPath(const std::string& path, fileStatus* status) { return _stat64(path.c_str(), status); }
bool isRegular(const fileStatus& status) { return (status.st_mode & _S_IFMT) == _S_IFREG; }
bool isDirectory(const fileStatus& status) { return (status.st_mode & _S_IFMT) == _S_IFDIR; }
#else
using fileStatus = struct stat;
int statPath(const std::string& path, fileStatus* status) { return stat(path.c_str(), status); }
bool isRegular(const fileStatus& status) { return S_ISREG(status.st_mode); }
bool isDirectory(const fileStatus& status) { return S_ISDIR(status.st_mode); }
#endif

std::string notRegularReason(const fileStatus& status)
{
    return isDirectory(status) ? "not a regular file: directory" : "not a regular file";
}

// Opens a regular file for reading, or says why not. The path was already
// found regular; the open does not block and the descriptor is checked
// again, in case the path was replaced in between.
std::FILE* openRegularFile(const std::string& path, std::string* error)
{
#ifdef _WIN32
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        *error = openErrorReason(errno);
    return file;
#else
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = openErrorReason(errno);
        return nullptr;
    }
    fileStatus status;
    if (fstat(fd, &status) != 0 || !isRegular(status)) {
        *error = "not a regular file";
        close(fd);
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE* file = fdopen(fd, "rb");
    if (file == nullptr) {
        *error = std::strerror(errno);
        close(fd);
    }
    return file;
#endif
}

std::string failureReason(imageKind kind, std::FILE* file)
{
    if (std::ferror(file))
        return "read error";
    switch (kind) {
    case imageKind::none: return "too short";
    case imageKind::named: return "name has no version";
    case imageKind::sectioned: return "too short for a section header";
    case imageKind::fixedHeader: return "too short for a fixed header";
    }
    return "cannot be read";
}

walkTrace traceWalk(std::FILE* file)
{
    walkTrace trace;
    std::rewind(file);
    trace.result = walkSectionFile(
        file,
        [](const sectionReport& report, void* context) {
            static_cast<walkTrace*>(context)->sections.push_back(report);
        },
        &trace);
    return trace;
}

void addChecks(std::FILE* file, fileReport& report)
{
    if (report.kind == imageKind::sectioned) {
        report.walk = traceWalk(file);
    } else if (report.kind == imageKind::fixedHeader) {
        std::rewind(file);
        std::uint16_t sum = 0;
        if (sumFileWords(file, &sum) == 0)
            report.wordSum = sum;
    }
}

struct openStream {
    std::FILE* file;
    void* buffer;
    openStream(std::FILE* f, void* b) : file(f), buffer(b) {}
    openStream(const openStream&) = delete;
    openStream& operator=(const openStream&) = delete;
    ~openStream()
    {
        std::fclose(file);
        releaseStreamBuffer(buffer);
    }
};

} // namespace

fileReport inspectFile(const std::string& path, const inspectOptions& options)
{
    fileReport report;
    report.path = path;

    fileStatus status;
    if (statPath(path, &status) != 0) {
        report.error = openErrorReason(errno);
        return report;
    }
    if (!isRegular(status)) {
        report.error = notRegularReason(status);
        return report;
    }
    std::FILE* file = openRegularFile(path, &report.error);
    if (file == nullptr)
        return report;
    // Closed and its buffer released on every way out, an exception too.
    const openStream stream(file, attachStreamBuffer(file));
    report.status = describeImageStream(file, &report.record, &report.kind);
    if (report.status == fwStatusFailed)
        report.error = failureReason(report.kind, file);
    if (options.sections)
        addChecks(file, report);
    return report;
}

} // namespace fwdesc::tool
