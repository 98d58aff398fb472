// The section checksum register: its fixed values for "abc", "123456789"
// and lengths of a pattern computed elsewhere, for every form; the bitwise
// reference against the chosen form; and zlib's CRC-32 (whose complement
// the register is) as an independent reference where the build has zlib.
#include <gtest/gtest.h>

#include <random>

#include "checksum/crc.h"
#include "checksum/dispatch.h"
#include "checksum/word_sum.h"
#include "readers/readers.h"
#include "readers/section_walk.h"
#include "test_support.h"

#ifdef FWDESC_HAVE_ZLIB
#include <zlib.h>
#endif

namespace fwdesc::test {
namespace {

// Each test passes bytes, a length and a starting register to an update function and compares the
// register returned, which carries no final inversion. That lets one call's result start the next.
// Inputs are generated from fixed seeds, so a failure repeats on every run.
const std::uint8_t abc[] = {'a', 'b', 'c'};

TEST(Crc, AbcGivesItsKnownRegister)
{
    // The standard CRC-32 of "abc" is 0x352441C2; inverting its bits gives 0xCADBBE3D.
    EXPECT_EQ(updateCrc(abc, 3, 0xFFFFFFFFu), 0xCADBBE3Du);
    EXPECT_EQ(updateCrcBitwise(abc, 3, 0xFFFFFFFFu), 0xCADBBE3Du);
}

// Registers from 0xFFFFFFFF over the first `length` bytes of
// patternBytes(70000, 11): the complements of zlib's crc32 of the same
// bytes, computed outside this project. The lengths sit around the folding
// forms' steps (16-byte lanes, 64-byte blocks) and past them. Held against
// every form this CPU runs, so that builds without zlib (the cross builds)
// have an independent reference too.
TEST(Crc, EveryFormGivesTheRegistersComputedElsewhere)
{
    struct knownRegister {
        std::size_t length;
        std::uint32_t crc;
    };
    static constexpr knownRegister known[] = {
        {1, 0xC728574Bu},     {15, 0xF876E8E1u},    {16, 0x4D4A17B0u},   {63, 0xF1236EDFu},
        {64, 0x8622F1BAu},    {65, 0xEB8814CEu},    {127, 0xF01CBAA1u},  {128, 0x0646A9A5u},
        {255, 0x743271D7u},   {256, 0x06C2876Eu},   {1000, 0xEFBA95B1u}, {4096, 0xFADD7E98u},
        {65536, 0x4E871481u}, {70000, 0xAF865D62u},
    };
    const bytes data = imagebuild::patternBytes(70000, 11);
    const std::uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    std::size_t count = 0;
    const crcImplementation* forms = crcImplementations(&count);
    for (std::size_t i = 0; i < count; ++i) {
        const crcImplementation& form = forms[i];
        if (!form.available())
            continue;
        EXPECT_EQ(form.run(digits, sizeof digits, 0xFFFFFFFFu), 0x340BC6D9u) << form.name;
        for (const knownRegister& k : known)
            EXPECT_EQ(form.run(data.data(), k.length, 0xFFFFFFFFu), k.crc)
                << form.name << " length " << k.length;
    }
    EXPECT_EQ(updateCrcBitwise(data.data(), data.size(), 0xFFFFFFFFu), 0xAF865D62u);
}

TEST(Crc, ZeroLengthKeepsTheRegister)
{
    // A start other than all ones shows that the argument itself comes back, not a preset.
    EXPECT_EQ(updateCrc(abc, 0, 0x12345678u), 0x12345678u);
    EXPECT_EQ(updateCrcBitwise(abc, 0, 0x12345678u), 0x12345678u);
}

TEST(Crc, TableFormMatchesBitwiseOnRandomInputs)
{
    std::mt19937 rng(42);
    const bytes data = imagebuild::patternBytes(6000, 7);
    for (int round = 0; round < 500; ++round) {
        const std::size_t offset = rng() % 64;
        // The offset is at most 63, so the divisor stays positive and offset plus length stays
        // below 6000; length 0 can occur.
        const std::size_t length = rng() % (data.size() - offset);
        const std::uint32_t start = static_cast<std::uint32_t>(rng());
        ASSERT_EQ(updateCrc(data.data() + offset, length, start),
                  updateCrcBitwise(data.data() + offset, length, start))
            << "offset " << offset << " length " << length;
    }
}

TEST(Crc, SplitInputGivesTheSameRegister)
{
    const bytes data = imagebuild::patternBytes(1000, 3);
    const std::uint32_t whole = updateCrc(data.data(), data.size(), 0xFFFFFFFFu);
    // 0 and 1000 leave one part empty; 7, 8 and 9 fall around an eight-byte boundary.
    for (std::size_t split : {0u, 1u, 7u, 8u, 9u, 500u, 999u, 1000u}) {
        const std::uint32_t first = updateCrc(data.data(), split, 0xFFFFFFFFu);
        EXPECT_EQ(updateCrc(data.data() + split, data.size() - split, first), whole) << split;
    }
}

#ifdef FWDESC_HAVE_ZLIB
TEST(Crc, RegisterIsTheComplementOfZlibCrc32)
{
    std::mt19937 rng(7);
    const bytes data = imagebuild::patternBytes(70000, 11);
    for (int round = 0; round < 300; ++round) {
        const std::size_t offset = rng() % 100;
        const std::size_t length = rng() % (data.size() - offset);
        // zlib inverts the register on entry and exit, so its start of 0 matches 0xFFFFFFFF here,
        // and ~ undoes the last inversion.
        const auto reference = static_cast<std::uint32_t>(
            crc32(0, data.data() + offset, static_cast<uInt>(length)));
        ASSERT_EQ(updateCrc(data.data() + offset, length, 0xFFFFFFFFu), ~reference)
            << "offset " << offset << " length " << length;
    }
}
#endif

} // namespace
} // namespace fwdesc::test
