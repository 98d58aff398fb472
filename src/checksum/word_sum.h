// The word sum of fixed-header images: the 16-bit sum, modulo 65536, of
// the big-endian words of the file. The file is summed in blocks of 4096
// bytes; in each block every whole pair of bytes is a word, the first byte
// the high one, and an odd last byte is not added.
#ifndef FWDESC_CHECKSUM_WORD_SUM_H
#define FWDESC_CHECKSUM_WORD_SUM_H

#include <cstddef>
#include <cstdint>

namespace fwdesc {

constexpr std::size_t wordSumBlockSize = 4096;

// The sum of the whole big-endian words of one block added to `sum`.
// Runs the fastest implementation this CPU has.
std::uint16_t sumBlockWords(const std::uint8_t* block, std::size_t length,
                            std::uint16_t sum);

} // namespace fwdesc

#endif
