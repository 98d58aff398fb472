// Reads the version resources of the fwdesc.dll that the loader finds and
// of the fwdesc.exe beside the test, as Windows' file properties and
// installers do, and checks each names its file and carries the version
// of the public header.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "fwdesc.h"

namespace {

// The version information of the file at `path`; empty when it has none.
std::vector<char> versionInfo(const char* path)
{
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    std::vector<char> info(size);
    if (size == 0 || !GetFileVersionInfoA(path, 0, size, info.data()))
        info.clear();
    return info;
}

const VS_FIXEDFILEINFO* fixedInfo(std::vector<char>& info)
{
    void* found = nullptr;
    UINT size = 0;
    if (info.empty() || !VerQueryValueA(info.data(), "\\", &found, &size) ||
        size < sizeof(VS_FIXEDFILEINFO))
        return nullptr;
    return static_cast<const VS_FIXEDFILEINFO*>(found);
}

// The text `key` of the first language the resource lists.
std::string text(std::vector<char>& info, const char* key)
{
    void* found = nullptr;
    UINT size = 0;
    if (info.empty() || !VerQueryValueA(info.data(), "\\VarFileInfo\\Translation", &found, &size) ||
        size < 4)
        return "(no translation)";
    const WORD* language = static_cast<const WORD*>(found);
    char query[96];
    wsprintfA(query, "\\StringFileInfo\\%04x%04x\\%s", language[0], language[1], key);
    if (!VerQueryValueA(info.data(), query, &found, &size) || size == 0)
        return "(no " + std::string(key) + ")";
    return std::string(static_cast<const char*>(found));
}

// The fixed part: the header's version, the file's type, no flags.
void expectHeadersVersion(const VS_FIXEDFILEINFO* fixed, DWORD fileType)
{
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    const DWORD majorMinor = (DWORD{FWDESC_VERSION_MAJOR} << 16) | FWDESC_VERSION_MINOR;
    const DWORD patch = DWORD{FWDESC_VERSION_PATCH} << 16;
    EXPECT_EQ(fixed->dwFileVersionMS, majorMinor);
    EXPECT_EQ(fixed->dwFileVersionLS, patch);
    EXPECT_EQ(fixed->dwProductVersionMS, majorMinor);
    EXPECT_EQ(fixed->dwProductVersionLS, patch);
    EXPECT_EQ(fixed->dwFileType, fileType);
    EXPECT_EQ(fixed->dwFileOS, DWORD{VOS_NT_WINDOWS32});
    EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u);
}

class VersionResource : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        HMODULE library = LoadLibraryA("fwdesc.dll");
        ASSERT_NE(library, nullptr);
        char path[MAX_PATH];
        const DWORD length = GetModuleFileNameA(library, path, MAX_PATH);
        ASSERT_GT(length, 0u);
        ASSERT_LT(length, DWORD{MAX_PATH});
        info_ = versionInfo(path);
        ASSERT_FALSE(info_.empty()) << path << " has no version resource";
    }

    static std::vector<char> info_;
};

std::vector<char> VersionResource::info_;

TEST_F(VersionResource, FixedPartIsTheHeadersVersionOfADll)
{
    expectHeadersVersion(fixedInfo(info_), DWORD{VFT_DLL});
}

TEST_F(VersionResource, TextsNameTheDllAndItsVersion)
{
    EXPECT_EQ(text(info_, "FileVersion"), FWDESC_VERSION_STRING);
    EXPECT_EQ(text(info_, "ProductVersion"), FWDESC_VERSION_STRING);
    EXPECT_EQ(text(info_, "OriginalFilename"), "fwdesc.dll");
    EXPECT_EQ(text(info_, "ProductName"), "fwdesc");
    EXPECT_EQ(text(info_, "FileDescription"), "Describes firmware image files");
}

#ifdef FWDESC_TOOL_FILE
// The tool, built beside the test program.
TEST(ToolVersionResource, NamesTheProgramAndTheHeadersVersion)
{
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, DWORD{MAX_PATH});
    std::string tool(path, length);
    tool = tool.substr(0, tool.find_last_of("\\/") + 1) + FWDESC_TOOL_FILE;
    std::vector<char> info = versionInfo(tool.c_str());
    ASSERT_FALSE(info.empty()) << tool << " has no version resource";
    expectHeadersVersion(fixedInfo(info), DWORD{VFT_APP});
    EXPECT_EQ(text(info, "FileVersion"), FWDESC_VERSION_STRING);
    EXPECT_EQ(text(info, "OriginalFilename"), "fwdesc.exe");
    EXPECT_EQ(text(info, "ProductName"), "fwdesc");
}
#endif

} // namespace
