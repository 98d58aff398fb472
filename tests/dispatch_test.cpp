// Every fast form of the two hot loops against the plain definition: the
// checksum register on every length up to 5,000 at every alignment, and on
// random lengths, offsets and start registers, whole and split; the word
// sum on every block length at every alignment and on random blocks, odd
// lengths included. Each form this CPU runs is executed; the others are
// reported as skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "aligned_buffer.h"
#include "checksum/crc.h"
#include "checksum/dispatch.h"
#include "checksum/word_sum.h"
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

// Inputs start at each of these offsets from a page boundary: every way a
// 16-, 32- or 64-byte load can sit against the input's first byte.
constexpr std::size_t alignmentsTried = 64;

// Copies of `data` in a page-aligned buffer, at any offset tried.
class alignedCopy {
public:
    explicit alignedCopy(const bytes& data) : data_(data), buffer_(data.size() + alignmentsTried) {}
    // The bytes of `data` from `offset` bytes past the page boundary on.
    const std::uint8_t* at(std::size_t offset)
    {
        std::copy(data_.begin(), data_.end(), buffer_.data() + offset);
        return buffer_.data() + offset;
    }

private:
    const bytes& data_;
    alignedBuffer buffer_;
};

class CrcImplementation : public ::testing::TestWithParam<crcImplementation> {};

// Every length from 0 to 5,000 at every alignment, a random start register
// for each alignment. The expected registers are the bitwise reference's,
// fed one byte at a time.
TEST_P(CrcImplementation, MatchesTheBitwiseRegisterAtEveryLengthAndAlignment)
{
    const crcImplementation& form = GetParam();
    if (!form.available())
        GTEST_SKIP() << form.name << " does not run on this CPU";
    constexpr std::size_t longest = 5000;
    std::mt19937 rng(2718);
    const bytes data = imagebuild::patternBytes(longest, 13);
    alignedCopy copy(data);
    std::vector<std::uint32_t> expected(longest + 1);
    for (std::size_t offset = 0; offset < alignmentsTried; ++offset) {
        const std::uint8_t* input = copy.at(offset);
        expected[0] = static_cast<std::uint32_t>(rng());
        for (std::size_t n = 1; n <= longest; ++n)
            expected[n] = updateCrcBitwise(input + n - 1, 1, expected[n - 1]);
        for (std::size_t length = 0; length <= longest; ++length)
            ASSERT_EQ(form.run(input, length, expected[0]), expected[length])
                << form.name << " alignment " << offset << " length " << length;
    }
}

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

// Every block length at every alignment, a random start sum for each; the
// input alternates between random bytes and all 0xFF (the largest words).
// The expected sums are added up here, word by word.
TEST_P(WordSumImplementation, MatchesTheWordsAtEveryLengthAndAlignment)
{
    const wordSumImplementation& form = GetParam();
    if (!form.available())
        GTEST_SKIP() << form.name << " does not run on this CPU";
    std::mt19937 rng(31);
    const bytes random = imagebuild::patternBytes(wordSumBlockSize, 17);
    const bytes ones(wordSumBlockSize, 0xFF);
    alignedCopy randomCopy(random);
    alignedCopy onesCopy(ones);
    std::vector<std::uint16_t> expected(wordSumBlockSize + 1);
    for (std::size_t offset = 0; offset < alignmentsTried; ++offset) {
        const std::uint8_t* block = offset % 2 == 0 ? randomCopy.at(offset)
                                                    : onesCopy.at(offset);
        expected[0] = static_cast<std::uint16_t>(rng());
        for (std::size_t n = 1; n <= wordSumBlockSize; ++n) {
            const unsigned word = n % 2 == 0 ? (unsigned{block[n - 2]} << 8) | block[n - 1] : 0u;
            expected[n] = static_cast<std::uint16_t>(expected[n - 1] + word);
        }
        for (std::size_t length = 0; length <= wordSumBlockSize; ++length)
            ASSERT_EQ(form.run(block, length, expected[0]), expected[length])
                << form.name << " alignment " << offset << " length " << length;
    }
}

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

// Which form the choice must take at each cap: the first of each list
// that this CPU runs and that is faster here than the forms after it (a
// form not built for this processor is passed over).
struct capCase {
    const char* name; // as FWDESC_CPU_CAP spells it
    cpuLevel level;
    std::vector<std::string> crcForms;
    std::vector<std::string> wordSumForms;
};

#ifdef FWDESC_ARM64
const capCase capCases[] = {
    {"portable", cpuLevel::plain, {"slicing-by-8"}, {"plain"}},
    {"neon", cpuLevel::neon, {"slicing-by-8"}, {"neon", "plain"}},
    {"pmull", cpuLevel::pmull, {"pmull", "slicing-by-8"}, {"neon", "plain"}},
};
#else
const capCase capCases[] = {
    {"plain", cpuLevel::plain, {"slicing-by-8"}, {"plain"}},
    {"sse2", cpuLevel::sse2, {"slicing-by-8"}, {"sse2", "plain"}},
    {"pclmulqdq", cpuLevel::pclmulqdq, {"pclmulqdq", "slicing-by-8"}, {"sse2", "plain"}},
    {"avx2", cpuLevel::avx2, {"pclmulqdq", "slicing-by-8"}, {"avx2", "sse2", "plain"}},
    {"vpclmulqdq", cpuLevel::vpclmulqdq, {"vpclmulqdq-avx2", "pclmulqdq", "slicing-by-8"},
     {"avx2", "sse2", "plain"}},
    {"avx512", cpuLevel::avx512,
     {"vpclmulqdq-avx512", "vpclmulqdq-avx2", "pclmulqdq", "slicing-by-8"},
     {"avx2", "sse2", "plain"}},
};
#endif

template <class Function>
std::string expectedForm(const std::vector<implementation<Function>>& table,
                         const std::vector<std::string>& preferred)
{
    for (const std::string& name : preferred)
        for (const auto& form : table)
            if (form.name == name && form.available() &&
                (form.fasterHere == nullptr || form.fasterHere()))
                return name;
    return "none";
}

TEST(DispatchCap, ChoosesTheFastestFormUnderEachCap)
{
    const auto crcs = crcFormList();
    const auto sums = wordSumFormList();
    for (const capCase& c : capCases) {
        EXPECT_EQ(chooseFastest(crcs.data(), crcs.size(), c.level).name, expectedForm(crcs, c.crcForms))
            << "cap " << c.name;
        EXPECT_EQ(chooseFastest(sums.data(), sums.size(), c.level).name, expectedForm(sums, c.wordSumForms))
            << "cap " << c.name;
    }
}

// The choice over tables in which some forms do not run on the CPU: it
// never takes one of those, whatever its level or place, and falls back
// on the first form, which needs nothing.
bool runs() { return true; }
bool doesNotRun() { return false; }

std::uint16_t noSum(const std::uint8_t*, std::size_t, std::uint16_t) { return 0; }

// The choice compares levels by their order alone: these tables number
// theirs 0 to 4, whichever processor's levels the build has.
struct availabilityCase {
    const char* label;
    std::vector<bool> available; // of forms at levels 0 (plain) to 4
    int cap;
    const char* chosen;
};

TEST(DispatchChoice, NeverTakesAFormTheCpuLacks)
{
    static const char* const names[] = {"plain", "level 1", "level 2", "level 3", "level 4"};
    const availabilityCase cases[] = {
        {"all run", {true, true, true, true, true}, 4, "level 4"},
        {"fastest lacking", {true, true, true, true, false}, 4, "level 3"},
        {"only the plain runs", {true, false, false, false, false}, 4, "plain"},
        {"gap in the middle", {true, true, false, false, true}, 4, "level 4"},
        {"gap under the cap", {true, true, false, true, true}, 2, "level 1"},
        {"lacking at the cap", {true, false, true, false, true}, 3, "level 2"},
    };
    for (const availabilityCase& c : cases) {
        std::vector<wordSumImplementation> table;
        for (std::size_t i = 0; i < c.available.size(); ++i)
            table.push_back({names[i], noSum, c.available[i] ? runs : doesNotRun, static_cast<cpuLevel>(i)});
        EXPECT_STREQ(chooseFastest(table.data(), table.size(), static_cast<cpuLevel>(c.cap)).name, c.chosen)
            << c.label;
    }
}

// The choice over tables in which some forms run but are no faster on
// this CPU than those before them: it passes over those for the fastest
// before them, and asks none that it could not choose anyway.
int askedWhetherFaster = 0;
bool fasterHere() { ++askedWhetherFaster; return true; }
bool slowerHere() { ++askedWhetherFaster; return false; }

struct speedCase {
    const char* label;
    std::vector<bool (*)()> fasterHere; // null: faster wherever it runs
    int lastRunning;                    // forms above this level do not run
    int cap;
    const char* chosen;
    int asked; // how many forms the choice asked whether they are faster
};

TEST(DispatchChoice, PassesOverAFormSlowerOnThisCpu)
{
    static const char* const names[] = {"plain", "level 1", "level 2", "level 3", "level 4"};
    const speedCase cases[] = {
        {"fastest slower here", {nullptr, nullptr, nullptr, nullptr, slowerHere}, 4, 4, "level 3", 1},
        {"fastest faster here", {nullptr, nullptr, nullptr, nullptr, fasterHere}, 4, 4, "level 4", 1},
        {"two slower here", {nullptr, nullptr, nullptr, slowerHere, slowerHere}, 4, 4, "level 2", 2},
        {"slower one under a faster one", {nullptr, nullptr, nullptr, slowerHere, fasterHere}, 4, 4,
         "level 4", 2},
        {"slower one above the cap", {nullptr, nullptr, nullptr, nullptr, slowerHere}, 4, 3, "level 3", 0},
        {"slower one that does not run", {nullptr, nullptr, nullptr, nullptr, slowerHere}, 3, 4, "level 3",
         0},
    };
    for (const speedCase& c : cases) {
        std::vector<wordSumImplementation> table;
        for (std::size_t i = 0; i < c.fasterHere.size(); ++i)
            table.push_back({names[i], noSum, static_cast<int>(i) <= c.lastRunning ? runs : doesNotRun,
                             static_cast<cpuLevel>(i), c.fasterHere[i]});
        askedWhetherFaster = 0;
        EXPECT_STREQ(chooseFastest(table.data(), table.size(), static_cast<cpuLevel>(c.cap)).name, c.chosen)
            << c.label;
        EXPECT_EQ(askedWhetherFaster, c.asked) << c.label;
    }
}

// A build for a processor with fast forms has them all: the processor is
// told here by the compiler's own macros, not by the library's choice of
// which files to compile, so a build that lost its fast paths fails here
// rather than passing every form's test on the portable ones alone.
TEST(Dispatch, BuildsTheFastFormsOfThisProcessor)
{
    std::vector<std::string> crcs, sums;
    for (const auto& form : crcFormList())
        crcs.push_back(form.name);
    for (const auto& form : wordSumFormList())
        sums.push_back(form.name);
    std::vector<std::string> expectedCrcs = {"slicing-by-8"};
    std::vector<std::string> expectedSums = {"plain"};
#if defined(__aarch64__) && defined(__linux__) && defined(__GNUC__)
    expectedCrcs.push_back("pmull");
    expectedSums.push_back("neon");
#elif (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
    expectedCrcs.insert(expectedCrcs.end(), {"pclmulqdq", "vpclmulqdq-avx2", "vpclmulqdq-avx512"});
    expectedSums.insert(expectedSums.end(), {"sse2", "avx2"});
#endif
    EXPECT_EQ(crcs, expectedCrcs);
    EXPECT_EQ(sums, expectedSums);
}

// This process's choice, under the cap the environment set (test builds)
// or none. scripts/test runs the suites once per level this CPU has.
TEST(DispatchCap, ThisRunUsesTheFormsOfItsCap)
{
    const capCase* expected = &capCases[std::size(capCases) - 1];
#ifdef FWDESC_TEST_CPU_CAP
    if (const char* value = std::getenv("FWDESC_CPU_CAP")) {
        expected = nullptr;
        for (const capCase& c : capCases)
            if (std::string(value) == c.name)
                expected = &c;
        ASSERT_NE(expected, nullptr) << "FWDESC_CPU_CAP=" << value << " names no level";
    }
#endif
    EXPECT_EQ(cpuLevelCap(), expected->level) << expected->name;
    EXPECT_EQ(chosenCrcImplementation(), expectedForm(crcFormList(), expected->crcForms));
    EXPECT_EQ(chosenWordSumImplementation(), expectedForm(wordSumFormList(), expected->wordSumForms));
}

} // namespace
} // namespace test
} // namespace fwdesc
