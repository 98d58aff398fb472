// The word sum with NEON: each 16-bit lane adds the byte-swapped (so
// big-endian) words at its position, modulo 65536 like the sum itself, so
// that no lane can lose anything the total keeps. Four accumulators, 64
// bytes a step, keep the adds independent. Advanced SIMD is in the arm64
// baseline GCC and Clang compile for, so this needs no target attribute;
// the choice still asks the kernel before running it.
#include "checksum/dispatch.h"

#ifdef FWDESC_ARM64
#include <arm_neon.h>

namespace fwdesc {

namespace {

inline uint16x8_t bigEndianWords(const std::uint8_t* p)
{
    return vreinterpretq_u16_u8(vrev16q_u8(vld1q_u8(p)));
}

} // namespace

std::uint16_t sumBlockWordsNeon(const std::uint8_t* p, std::size_t length, std::uint16_t sum)
{
    uint16x8_t a0 = vdupq_n_u16(0);
    uint16x8_t a1 = a0, a2 = a0, a3 = a0;
    std::size_t i = 0;
    for (; i + 64 <= length; i += 64) {
        a0 = vaddq_u16(a0, bigEndianWords(p + i));
        a1 = vaddq_u16(a1, bigEndianWords(p + i + 16));
        a2 = vaddq_u16(a2, bigEndianWords(p + i + 32));
        a3 = vaddq_u16(a3, bigEndianWords(p + i + 48));
    }
    for (; i + 16 <= length; i += 16)
        a0 = vaddq_u16(a0, bigEndianWords(p + i));
    const uint16x8_t lanes = vaddq_u16(vaddq_u16(a0, a1), vaddq_u16(a2, a3));
    // The eight lanes widened and added: at most 8 * 65535, no overflow.
    const std::uint32_t total = sum + vaddlvq_u16(lanes);
    return sumBlockWordsPlain(p + i, length - i, static_cast<std::uint16_t>(total));
}

} // namespace fwdesc
#endif
