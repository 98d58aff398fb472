// The section checksum register: its fixed value for "abc", the bitwise
// reference against the table-driven form, and zlib's CRC-32 (whose
// complement the register is) as an independent reference.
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
