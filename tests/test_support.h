// Helpers shared by the tests: temporary image files, record comparison,
// and a check that the library left no stream open on a file.
#ifndef FWDESC_TEST_SUPPORT_H
#define FWDESC_TEST_SUPPORT_H

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_reader.h"
#include "fwdesc.h"
#include "image_builder.h"

namespace fwdesc::test {

namespace fs = std::filesystem;
using imagebuild::bytes;

// A directory of its own for each test program run, removed at exit.
class scratchDir {
public:
    scratchDir();
    ~scratchDir();
    scratchDir(const scratchDir&) = delete;
    scratchDir& operator=(const scratchDir&) = delete;

    // Writes `data` to a file named `name` in the directory; returns its path.
    std::string write(const std::string& name, const bytes& data) const;
    std::string path(const std::string& name) const;

private:
    fs::path dir_;
};

const scratchDir& scratch();

// A record filled with a pattern, to see what a call wrote and what not.
fwHdr patternRecord(std::uint8_t fill = 0xA5);

// The library's exported function: on Windows found in fwdesc.dll by its
// decorated name, as hosts find it; elsewhere linked.
using entryFunction = int (*)(char* path, fwHdr* record);
entryFunction exportedEntry();

#ifdef _WIN32
// The DLL's one export: the Windows compiler's name of
// int __cdecl getFirmwareDescription(char*, fwHdr*), whose pointers are
// marked 64-bit (E) on x64.
#ifdef _WIN64
constexpr char dllExportName[] = "?getFirmwareDescription@@YAHPEADPEAUfwHdr@@@Z";
#else
constexpr char dllExportName[] = "?getFirmwareDescription@@YAHPADPAUfwHdr@@@Z";
#endif
#endif

// Calls the library on a path held in a writable buffer, as hosts do.
int describe(const std::string& path, fwHdr* record);

// Writes `data` to a scratch file and describes it.
int describeBytes(const bytes& data, fwHdr* record, const std::string& name = "image.bin");

// A zeroed record with the tag set, as every judged path starts.
fwHdr preparedRecord();

// The text of a record field, bounded to the field.
template <std::size_t N>
std::string fieldText(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

template <std::size_t N>
std::string fieldBytes(const char (&field)[N])
{
    return std::string(field, N);
}

// Names a table case after its `label`.
struct caseLabel {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& c) const
    {
        return c.param.label;
    }
};

// Prints a table case by its label in test listings.
template <class Case>
auto operator<<(std::ostream& out, const Case& c) -> decltype(c.label, out)
{
    return out << c.label;
}

inline bool sameBytes(const fwHdr& a, const fwHdr& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The byte offsets where two records differ, for readable failures.
std::string describeDifference(const fwHdr& expected, const fwHdr& actual);

// A path opened with the system's plain open for reading, none of the
// library's checks on what it is, and its reader: for tests of the walk on
// files the library's own open would refuse. Closed at the end of scope.
class plainOpenFile {
public:
    explicit plainOpenFile(const std::string& path);
    ~plainOpenFile();
    plainOpenFile(const plainOpenFile&) = delete;
    plainOpenFile& operator=(const plainOpenFile&) = delete;

    bool isOpen() const { return descriptor_ >= 0; }
    int descriptor() const { return descriptor_; }
    fileReader& reader() { return reader_; }

private:
    int descriptor_;
    fileReader reader_{descriptorAccess(), &descriptor_};
};

// True when this process holds no open descriptor on `path`.
bool noOpenHandleOn(const std::string& path);

} // namespace fwdesc::test

#endif
