// Every fast form of the two hot loops against the plain definition: the
// checksum register on random lengths, offsets and start registers, whole
// and split; the word sum on random blocks, odd lengths included. Each form
// this CPU runs is executed; the others are reported as skipped.
#include <gtest/gtest.h>

#include <random>

#include "checksum/crc.h"
#include "checksum/dispatch.h"
#include "checksum/word_sum.h"
#include "checksum/crc.h"
#include "checksum/dispatch.h"
#include "checksum/word_sum.h"
#include "readers/readers.h"
#include "readers/section_walk.h"
#include "readers/section_walk.h"
#include "test_support.h"

namespace fwdesc {

// Test listings name each form.
template <class Function>
std::ostream& operator<<(std::ostream& out, const implementation<Function>& form)
{
    return out << form.name;
}

namespace test {
namespace {

std::vector<crcImplementation> crcFormList()
{
    std::size_t count = 0;
    const crcImplementation* forms = crcImplementations(&count);
    return {forms, forms + count};
}

std::vector<wordSumImplementation> wordSumFormList()
{
    std::size_t count = 0;
    const wordSumImplementation* forms = wordSumImplementations(&count);
    return {forms, forms + count};
}

class CrcImplementation : public ::testing::TestWithParam<crcImplementation> {};

TEST_P(CrcImplementation, MatchesTheBitwiseRegister)
{
    const crcImplementation& form = GetParam();
    if (!form.available())
        GTEST_SKIP() << form.name << " does not run on this CPU";
    std::mt19937 rng(1234);
    const bytes data = imagebuild::patternBytes(5000 + 64, 5);
    for (int round = 0; round < 2000; ++round) {
        const std::size_t offset = rng() % 64;
        const std::size_t length = rng() % 5001;
        const std::uint32_t start = static_cast<std::uint32_t>(rng());
        ASSERT_EQ(form.run(data.data() + offset, length, start),
                  updateCrcBitwise(data.data() + offset, length, start))
            << form.name << " offset " << offset << " length " << length;
    }
    EXPECT_EQ(form.run(reinterpret_cast<const std::uint8_t*>("abc"), 3, 0xFFFFFFFFu), 0xCADBBE3Du);
}

TEST_P(CrcImplementation, SplitInputGivesTheWholeRegister)
{
    const crcImplementation& form = GetParam();
    if (!form.available())
        GTEST_SKIP() << form.name << " does not run on this CPU";
    std::mt19937 rng(99);
    const bytes data = imagebuild::patternBytes(4096, 8);
    const std::uint32_t whole = updateCrcBitwise(data.data(), data.size(), 0xFFFFFFFFu);
    for (int round = 0; round < 200; ++round) {
        const std::size_t split = rng() % (data.size() + 1);
        const std::uint32_t first = form.run(data.data(), split, 0xFFFFFFFFu);
        ASSERT_EQ(form.run(data.data() + split, data.size() - split, first), whole) << split;
    }
}

INSTANTIATE_TEST_SUITE_P(Dispatch, CrcImplementation, ::testing::ValuesIn(crcFormList()),
                         [](const auto& c) {
                             std::string name = c.param.name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

class WordSumImplementation : public ::testing::TestWithParam<wordSumImplementation> {};

TEST_P(WordSumImplementation, MatchesThePlainSum)
{
    const wordSumImplementation& form = GetParam();
    if (!form.available())
        GTEST_SKIP() << form.name << " does not run on this CPU";
    std::mt19937 rng(77);
    const bytes data = imagebuild::patternBytes(4096 + 64, 3);
    const bytes ones(4096 + 64, 0xFF); // largest byte sums
    for (int round = 0; round < 2000; ++round) {
        const bytes& source = round % 4 == 0 ? ones : data;
        const std::size_t offset = rng() % 64;
        const std::size_t length = rng() % 4097;
        const auto start = static_cast<std::uint16_t>(rng());
        ASSERT_EQ(form.run(source.data() + offset, length, start),
                  sumBlockWordsPlain(source.data() + offset, length, start))
            << form.name << " offset " << offset << " length " << length;
    }
}

INSTANTIATE_TEST_SUITE_P(Dispatch, WordSumImplementation, ::testing::ValuesIn(wordSumFormList()),
                         [](const auto& c) { return std::string(c.param.name); });

} // namespace
} // namespace test
} // namespace fwdesc
