#include "output.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>

#include "describing/escape_text.h"
#include "file_status.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fwdesc::tool {

namespace {

[[noreturn]] void throwWriteError(int error)
{
    throw writeError(error != 0 ? std::strerror(error) : "output stream failed");
}

// The folder part of `path`, with its separator; empty for a bare name.
std::string folderOf(const std::string& path)
{
#ifdef _WIN32
    const std::size_t slash = path.find_last_of("/\\:");
#else
    const std::size_t slash = path.rfind('/');
#endif
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Where an output named `path` goes: false when it is written in place
// (it names something that is no regular file, a dangling link, which the
// open follows, or no file at all: `dir/`, which the open refuses); else
// true, with `*target` the file to replace.
bool replacesAFile(const std::string& path, std::string* target)
{
    *target = path;
    if (folderOf(path).size() == path.size())
        return false;
    fileStatus status;
    const int error = statPath(path.c_str(), &status);
    if (error == 0 && !status.regular)
        return false;
#ifndef _WIN32
    struct stat link;
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        if (error != 0)
            return false;
        // The file the link names is replaced, and the link stays.
        if (char* resolved = ::realpath(path.c_str(), nullptr)) {
            *target = resolved;
            std::free(resolved);
        }
    }
#endif
    return true;
}

std::string randomSuffix()
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::mt19937_64 generator = [] {
        std::random_device device;
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        return std::mt19937_64((static_cast<std::uint64_t>(device()) << 32) ^ static_cast<std::uint64_t>(now));
    }();
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    std::string suffix;
    for (int i = 0; i < 6; ++i)
        suffix += letters[pick(generator)];
    return suffix;
}

// Creates a file that did not exist, for writing, with the mode a new
// file gets (0666 less the umask): a descriptor, or -1 with errno set.
int createNewFile(const std::string& path)
{
#ifdef _WIN32
    return ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
    int fd;
    do
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
#endif
}

// Puts `from` in the place of `to`, replacing it: false with errno set.
bool replaceFile(const std::string& from, const std::string& to)
{
#ifdef _WIN32
    // rename() there refuses a name that exists.
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
        return true;
    errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
    return false;
#else
    return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

std::string errorText(int error)
{
    return error > 0 ? std::strerror(error) : "output stream failed";
}

} // namespace

outputFile::outputFile(const std::string& path) : path_(path)
{
    const auto cannotCreate = [&](int error) {
        return outputFileError("cannot create " + describing::pathText(path_) + ": " + errorText(error));
    };
    if (!replacesAFile(path, &target_)) {
        stream_ = std::fopen(path.c_str(), "wb");
        if (stream_ == nullptr)
            throw cannotCreate(errno);
        return;
    }
    const std::string folder = folderOf(target_);
    const std::string name = target_.substr(folder.size());
    int fd = -1;
    // A name another file took first is tried again with another suffix.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary_ = folder + describing::temporaryOutputName(name, randomSuffix());
        fd = createNewFile(temporary_);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        const int error = errno;
        temporary_.clear();
        throw cannotCreate(error);
    }
    describing::fileIdentity identity;
    if (describing::identifyDescriptor(fd, &identity) == 0)
        temporaryIdentity_ = identity;
#ifdef _WIN32
    stream_ = ::_fdopen(fd, "wb");
#else
    stream_ = ::fdopen(fd, "wb");
#endif
    if (stream_ == nullptr) {
        const int error = errno;
#ifdef _WIN32
        ::_close(fd);
#else
        ::close(fd);
#endif
        std::remove(temporary_.c_str());
        temporary_.clear();
        throw cannotCreate(error);
    }
}

outputFile::~outputFile()
{
    if (stream_ != nullptr)
        std::fclose(stream_);
    if (!committed_ && !temporary_.empty())
        std::remove(temporary_.c_str());
}

void outputFile::write(const void* data, std::size_t size)
{
    if (writeError_ != 0 || size == 0)
        return;
    errno = 0;
    if (std::fwrite(data, 1, size, stream_) != size)
        writeError_ = errno != 0 ? errno : -1;
}

void outputFile::fail(int error)
{
    if (!temporary_.empty()) {
        std::remove(temporary_.c_str());
        temporary_.clear();
    }
    throw outputFileError("cannot write " + describing::pathText(path_) + ": " + errorText(error));
}

void outputFile::commit()
{
    int error = writeError_;
    errno = 0;
    if (std::fflush(stream_) != 0 && error == 0)
        error = errno != 0 ? errno : -1;
    if (std::ferror(stream_) && error == 0)
        error = -1;
    errno = 0;
    const bool closed = std::fclose(stream_) == 0;
    stream_ = nullptr;
    if (!closed && error == 0)
        error = errno != 0 ? errno : -1;
    if (error != 0)
        fail(error);
    if (!temporary_.empty() && !replaceFile(temporary_, target_))
        fail(errno);
    committed_ = true;
}

void refuseOutputOverInputs(const std::string& output, const std::vector<commandInput>& inputs)
{
    // Only a regular file is lost when written over; a device is not.
    fileStatus status;
    describing::fileIdentity written;
    if (output == "-" || statPath(output.c_str(), &status) != 0 || !status.regular ||
        describing::identifyPath(output, &written) != 0)
        return;
    for (const commandInput& input : inputs) {
        describing::fileIdentity read;
        const int error = input.path == "-" ? describing::identifyDescriptor(0, &read)
                                            : describing::identifyPath(input.path, &read);
        if (error == 0 && read == written)
            throw outputOverInput("refusing to write over an input: -o " + describing::pathText(output) + " is " +
                                  input.role + " " + describing::pathText(input.path));
    }
}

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
