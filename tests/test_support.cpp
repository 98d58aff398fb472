/*
 * Gives the tests a scratch directory, records that can be compared byte by byte, and a way into
 * the library through its exported function. Image bytes go from describeBytes() to a file in the
 * scratch directory, then through describe() to exportedEntry(). The directory and, on Windows,
 * the function pointer are made on first use and kept for the rest of the process.
 */
#include "test_support.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fwdesc::test {

scratchDir::scratchDir()
{
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
#ifdef _WIN32
    const auto pid = static_cast<long long>(GetCurrentProcessId());
#else
    const auto pid = static_cast<long long>(getpid());
#endif
    // The process id keeps programs that run at the same time apart, and the clock stamp helps
    // keep a reused id from meeting a leftover directory.
    dir_ = fs::temp_directory_path() /
           ("fwdesc-test-" + std::to_string(pid) + "-" + std::to_string(stamp));
    fs::create_directories(dir_);
}

scratchDir::~scratchDir()
{
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

std::string scratchDir::path(const std::string& name) const
{
    return (dir_ / name).string();
}

std::string scratchDir::write(const std::string& name, const bytes& data) const
{
    const std::string file = path(name);
    imagebuild::writeFile(file, data);
    return file;
}

// O_NONBLOCK keeps the open of a FIFO without a writer from waiting. A failed open leaves a
// negative descriptor, which isOpen() reports and the destructor does not close.
plainOpenFile::plainOpenFile(const std::string& path)
#ifdef _WIN32
    : descriptor_(_open(path.c_str(), _O_RDONLY | _O_BINARY))
#else
    : descriptor_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC))
#endif
{
}

plainOpenFile::~plainOpenFile()
{
    if (descriptor_ >= 0)
#ifdef _WIN32
        _close(descriptor_);
#else
        ::close(descriptor_);
#endif
}

const scratchDir& scratch()
{
    static const scratchDir dir;
    return dir;
}

fwHdr patternRecord(std::uint8_t fill)
{
    fwHdr record;
    // Fills any padding too, which sameBytes() and describeDifference() also compare.
    std::memset(&record, fill, sizeof record);
    return record;
}

fwHdr preparedRecord()
{
    fwHdr record;
    std::memset(&record, 0, sizeof record);
    record.recordTag = 4;
    return record;
}

entryFunction exportedEntry()
{
#ifdef _WIN32
    static const entryFunction entry = [] {
        HMODULE library = LoadLibraryA("fwdesc.dll");
        FARPROC found = library != nullptr
                            ? GetProcAddress(library, dllExportName)
                            : nullptr;
        if (found == nullptr) {
            std::fprintf(stderr, "fwdesc.dll or its export not found\n");
            std::abort();
        }
        return reinterpret_cast<entryFunction>(reinterpret_cast<void (*)()>(found));
    }();
    return entry;
#else
    return &getFirmwareDescription;
#endif
}

int describe(const std::string& path, fwHdr* record)
{
    // The entry takes a char*, so it gets a writable copy, with the terminator that the iterator
    // range leaves out.
    std::vector<char> buffer(path.begin(), path.end());
    buffer.push_back('\0');
    return exportedEntry()(buffer.data(), record);
}

int describeBytes(const bytes& data, fwHdr* record, const std::string& name)
{
    return describe(scratch().write(name, data), record);
}

std::string describeDifference(const fwHdr& expected, const fwHdr& actual)
{
    const auto* e = reinterpret_cast<const std::uint8_t*>(&expected);
    const auto* a = reinterpret_cast<const std::uint8_t*>(&actual);
    std::ostringstream out;
    int shown = 0;
    // Stops after 16 differing bytes. Where offset 3 should hold 0 and holds 165, the text gains "
    // [3] expected 0 got 165".
    for (std::size_t i = 0; i < sizeof(fwHdr) && shown < 16; ++i) {
        if (e[i] != a[i]) {
            out << " [" << i << "] expected " << int{e[i]} << " got " << int{a[i]};
            ++shown;
        }
    }
    return shown == 0 ? "identical" : out.str();
}

bool noOpenHandleOn(const std::string& path)
{
#ifdef _WIN32
    // An exclusive open fails while any stream holds the file.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(h);
    return true;
#else
    std::error_code ec;
    // The links under /proc/self/fd hold resolved paths, so a relative or symlinked path must be
    // resolved before it can match one.
    const fs::path target = fs::weakly_canonical(path, ec);
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkError;
        const fs::path link = fs::read_symlink(entry.path(), linkError);
        if (!linkError && link == target)
            return false;
    }
    return true;
#endif
}

} // namespace fwdesc::test
