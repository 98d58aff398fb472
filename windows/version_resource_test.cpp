// Reads the version resource of the fwdesc.dll that the loader finds, as
// Windows' file properties and installers do, and checks it names the
// DLL and carries the version of the public header.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "fwdesc.h"

namespace {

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
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
        ASSERT_GT(size, 0u) << path << " has no version resource";
        info_.resize(size);
        ASSERT_TRUE(GetFileVersionInfoA(path, 0, size, info_.data()));
    }

    static const VS_FIXEDFILEINFO* fixedInfo()
    {
        void* found = nullptr;
        UINT size = 0;
        if (!VerQueryValueA(info_.data(), "\\", &found, &size) || size < sizeof(VS_FIXEDFILEINFO))
            return nullptr;
        return static_cast<const VS_FIXEDFILEINFO*>(found);
    }

    // The text `key` of the first language the resource lists.
    static std::string text(const char* key)
    {
        void* found = nullptr;
        UINT size = 0;
        if (!VerQueryValueA(info_.data(), "\\VarFileInfo\\Translation", &found, &size) || size < 4)
            return "(no translation)";
        const WORD* language = static_cast<const WORD*>(found);
        char query[96];
        wsprintfA(query, "\\StringFileInfo\\%04x%04x\\%s", language[0], language[1], key);
        if (!VerQueryValueA(info_.data(), query, &found, &size) || size == 0)
            return "(no " + std::string(key) + ")";
        return std::string(static_cast<const char*>(found));
    }

    static std::vector<char> info_;
};

std::vector<char> VersionResource::info_;

TEST_F(VersionResource, FixedPartIsTheHeadersVersionOfADll)
{
    const VS_FIXEDFILEINFO* fixed = fixedInfo();
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    const DWORD majorMinor = (DWORD{FWDESC_VERSION_MAJOR} << 16) | FWDESC_VERSION_MINOR;
    const DWORD patch = DWORD{FWDESC_VERSION_PATCH} << 16;
    EXPECT_EQ(fixed->dwFileVersionMS, majorMinor);
    EXPECT_EQ(fixed->dwFileVersionLS, patch);
    EXPECT_EQ(fixed->dwProductVersionMS, majorMinor);
    EXPECT_EQ(fixed->dwProductVersionLS, patch);
    EXPECT_EQ(fixed->dwFileType, DWORD{VFT_DLL});
    EXPECT_EQ(fixed->dwFileOS, DWORD{VOS_NT_WINDOWS32});
    EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u);
}

TEST_F(VersionResource, TextsNameTheDllAndItsVersion)
{
    EXPECT_EQ(text("FileVersion"), FWDESC_VERSION_STRING);
    EXPECT_EQ(text("ProductVersion"), FWDESC_VERSION_STRING);
    EXPECT_EQ(text("OriginalFilename"), "fwdesc.dll");
    EXPECT_EQ(text("ProductName"), "fwdesc");
    EXPECT_EQ(text("FileDescription"), "Describes firmware image files");
}

} // namespace
