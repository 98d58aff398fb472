// A Windows host as users write one: loads fwdesc.dll, finds the function
// by its decorated name and by ordinal 1, and calls it on images of every
// kind and status. Each record is compared in full with the one the same
// code gives linked statically, and each file must be closed afterwards.
#include <gtest/gtest.h>

#include <windows.h>

#include "fixed_header_fixture.h"
#include "test_support.h"

namespace fwdesc::test {
namespace {

using test::operator<<;
using fixture::sampleFixedHeader;

entryFunction asEntry(FARPROC found)
{
    return reinterpret_cast<entryFunction>(reinterpret_cast<void (*)()>(found));
}

class Loader : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        library_ = LoadLibraryA("fwdesc.dll");
        ASSERT_NE(library_, nullptr);
    }
    static HMODULE library_;
};

HMODULE Loader::library_ = nullptr;

TEST_F(Loader, FindsOneFunctionByNameAndByOrdinalOne)
{
    const FARPROC byName = GetProcAddress(library_, dllExportName);
    const FARPROC byOrdinal = GetProcAddress(library_, MAKEINTRESOURCEA(1));
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(byName, byOrdinal);
    EXPECT_EQ(GetProcAddress(library_, MAKEINTRESOURCEA(2)), nullptr);
    EXPECT_EQ(GetProcAddress(library_, "getFirmwareDescription"), nullptr);
}

#if defined(__i386__)
// The stack alignments a call on x86 may arrive with: hosts built by
// other compilers keep only 4-byte alignment.
constexpr unsigned callMisalignments[] = {0u, 4u, 8u, 12u};

// Calls `entry` with the stack pointer at `misalignment` bytes past a
// 16-byte boundary at the call, as hosts that keep only 4-byte alignment do.
int callWithStack(entryFunction entry, char* path, fwHdr* record, unsigned misalignment)
{
    // The two pushes add 8 bytes below the padded boundary.
    unsigned pad = (8u + 16u - misalignment) % 16u;
    int result;
    // ecx and edx carry arguments in and come back clobbered by the call.
    __asm__ volatile(
        "mov %%esp, %%edi\n\t"
        "and $-16, %%esp\n\t"
        "sub %[pad], %%esp\n\t"
        "push %%edx\n\t"
        "push %%ecx\n\t"
        "call *%[entry]\n\t"
        "mov %%edi, %%esp\n\t"
        : "=a"(result), "+c"(path), "+d"(record), [pad] "+S"(pad)
        : [entry] "b"(entry)
        : "edi", "memory", "cc");
    return result;
}
#else
// On x64 every caller keeps the stack 16-byte aligned at a call.
constexpr unsigned callMisalignments[] = {0u};

int callWithStack(entryFunction entry, char* path, fwHdr* record, unsigned)
{
    return entry(path, record);
}
#endif

struct hostCase {
    const char* label;
    bytes image;
    int status;
};

class LoaderCall : public Loader, public ::testing::WithParamInterface<hostCase> {};

TEST_P(LoaderCall, GivesTheStaticLibrarysRecordAndClosesTheFile)
{
    const hostCase& c = GetParam();
    const entryFunction byOrdinal = asEntry(GetProcAddress(library_, MAKEINTRESOURCEA(1)));
    ASSERT_NE(byOrdinal, nullptr);
    const std::string path = scratch().write(std::string(c.label) + ".bin", c.image);
    std::vector<char> pathText(path.begin(), path.end());
    pathText.push_back('\0');

    fwHdr linked = patternRecord();
    EXPECT_EQ(getFirmwareDescription(pathText.data(), &linked), c.status);
    for (unsigned misalignment : callMisalignments) {
        fwHdr loaded = patternRecord();
        EXPECT_EQ(callWithStack(byOrdinal, pathText.data(), &loaded, misalignment), c.status)
            << "stack at +" << misalignment;
        EXPECT_TRUE(sameBytes(loaded, linked)) << describeDifference(linked, loaded);
        EXPECT_TRUE(noOpenHandleOn(path)) << "the file is still open";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Images, LoaderCall,
    ::testing::Values(
        hostCase{"named", imagebuild::namedImage("kevro-alpha-bet.345-67.QR8/"), 0},
        hostCase{"named_no_version", imagebuild::namedImage("kevro-x.34-5.Y"), -1},
        hostCase{"sectioned", imagebuild::sectionedImage({{0x00010700, 9, bytes(200)}}), 0},
        hostCase{"sectioned_corrupt", imagebuild::sectionedImage({{0x00010700, 9, bytes(200), true}}), 8},
        hostCase{"sectioned_product_3", imagebuild::sectionedImage({{0x00030700, 9, bytes(200)}}), 10},
        hostCase{"fixed", imagebuild::fixedHeaderImage(sampleFixedHeader("VIPE"), bytes(5000)), 0},
        hostCase{"fixed_magic",
                 imagebuild::fixedHeaderImage(sampleFixedHeader("VIPE", false, true)), 1},
        hostCase{"fixed_product", imagebuild::fixedHeaderImage(sampleFixedHeader("XXXX")), 2},
        hostCase{"fixed_both",
                 imagebuild::fixedHeaderImage(sampleFixedHeader("XXXX", false, false)), 3},
        hostCase{"fixed_sum",
                 imagebuild::fixedHeaderImage(sampleFixedHeader("VANL", true, false), bytes(99)), 8},
        hostCase{"too_short", bytes(63), -1}),
    caseLabel{});

} // namespace
} // namespace fwdesc::test
