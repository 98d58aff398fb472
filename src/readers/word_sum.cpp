// The word sum of fixed-header images: the 16-bit sum, modulo 65536, of
// all big-endian words of the file. It streams through one 4096-byte block;
// the file is never held whole. In each block every whole pair of bytes is
// a word, the first byte the high one; an odd last byte is not added.

#include "forms.h"
#include "readers.h"

namespace fwdesc {

std::uint16_t sumBlockWordsPlain(const std::uint8_t* block, std::size_t length,
                                 std::uint16_t sum)
{
    unsigned total = sum;
    for (std::size_t i = 0; i + 1 < length; i += 2)
        total += (unsigned{block[i]} << 8) | block[i + 1];
    return static_cast<std::uint16_t>(total);
}

namespace {

constexpr wordSumForm wordSumFormTable[] = {
    {"plain", sumBlockWordsPlain, anyCpu},
#ifdef FWDESC_X86
    {"sse2", sumBlockWordsSse2, cpuHasSse2},
    {"avx2", sumBlockWordsAvx2, cpuHasAvx2},
#endif
};

} // namespace

const wordSumForm* wordSumForms(std::size_t* count)
{
    *count = sizeof wordSumFormTable / sizeof wordSumFormTable[0];
    return wordSumFormTable;
}

std::uint16_t sumBlockWords(const std::uint8_t* block, std::size_t length, std::uint16_t sum)
{
    static const wordSumFunction chosen = fastestAvailable(wordSumFormTable);
    return chosen(block, length, sum);
}

int sumFileWords(std::FILE* file, std::uint16_t* sum)
{
    alignas(64) std::uint8_t block[wordSumBlockSize];
    std::uint16_t total = 0;
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0)
        total = sumBlockWords(block, got, total);
    // A read error ends the loop like the end of the file does; a sum of
    // what arrived so far says nothing about the image.
    if (std::ferror(file))
        return fwStatusFailed;
    *sum = total;
    return 0;
}

} // namespace fwdesc
