// The word sum (word_sum.h): the plain one-word-at-a-time form, the
// reference for the vector ones in x86/ and arm64/, and the choice among
// them.

#include "dispatch.h"
#include "word_sum.h"

namespace fwdesc {

std::uint16_t sumBlockWordsPlain(const std::uint8_t* block, std::size_t length,
                                 std::uint16_t sum)
{
    // Wrapping does no harm here: 65536 divides the range of unsigned, so the low 16 bits stay
    // right.
    unsigned total = sum;
    // Written as i + 1 < length because length - 1 would wrap at length 0; with 5 bytes it adds
    // two words and skips the fifth.
    for (std::size_t i = 0; i + 1 < length; i += 2)
        total += (unsigned{block[i]} << 8) | block[i + 1];
    return static_cast<std::uint16_t>(total);
}

namespace {

// Row order decides the choice: with fasterHere left null, the last row that passes the level and
// CPU checks wins.
constexpr wordSumImplementation wordSumImplementationTable[] = {
    {"plain", sumBlockWordsPlain, anyCpu, cpuLevel::plain},
#ifdef FWDESC_X86
    {"sse2", sumBlockWordsSse2, cpuHasSse2, cpuLevel::sse2},
    {"avx2", sumBlockWordsAvx2, cpuHasAvx2, cpuLevel::avx2},
#endif
#ifdef FWDESC_ARM64
    {"neon", sumBlockWordsNeon, cpuHasNeon, cpuLevel::neon},
#endif
};

const wordSumImplementation& chosenWordSum()
{
    // The static makes the choice once, even when threads race on the first call; the reference
    // stays valid because the table has static storage.
    static const wordSumImplementation& chosen = chooseFastest(wordSumImplementationTable);
    return chosen;
}

} // namespace

const wordSumImplementation* wordSumImplementations(std::size_t* count)
{
    *count = sizeof wordSumImplementationTable / sizeof wordSumImplementationTable[0];
    return wordSumImplementationTable;
}

const char* chosenWordSumImplementation() { return chosenWordSum().name; }

std::uint16_t sumBlockWords(const std::uint8_t* block, std::size_t length, std::uint16_t sum)
{
    return chosenWordSum().run(block, length, sum);
}

} // namespace fwdesc
