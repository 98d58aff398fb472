// The 128-bit folding steps shared by the carry-less multiplication forms.
#ifndef FWDESC_CRC_FOLD_H
#define FWDESC_CRC_FOLD_H

#include <immintrin.h>

#include "checksum/dispatch.h"
#include "checksum/crc_fold_constants.h"

#define FWDESC_TARGET_PCLMUL FWDESC_TARGET("pclmul,sse4.1")

namespace fwdesc::crcfold {

FWDESC_TARGET_PCLMUL static inline __m128i constantPair(std::uint64_t low, std::uint64_t high)
{
    return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

FWDESC_TARGET_PCLMUL static inline __m128i load128(const std::uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Carries `lane` forward by the distance `k` was made for, onto `next`.
FWDESC_TARGET_PCLMUL static inline __m128i fold128(__m128i lane, __m128i k, __m128i next)
{
    const __m128i low = _mm_clmulepi64_si128(lane, k, 0x00);
    const __m128i high = _mm_clmulepi64_si128(lane, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

// The lane after `n` (1 to 15) more bytes at `p`, where at least 16 bytes
// were folded before `p`. The lane's first n bytes are carried forward by
// 128 bits onto the window that ends with the new bytes: the lane's other
// bytes, then the new ones, taken from the 16 bytes that end at p + n.
// Byte shifts by n come from one table of shuffle indices (an index with
// its high bit set gives zero).
FWDESC_TARGET_PCLMUL static inline __m128i foldLastBytes(__m128i lane, const std::uint8_t* p, std::size_t n)
{
    alignas(16) static constexpr std::uint8_t shifts[48] = {
        0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
        0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
        0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
    const __m128i firstBytesLast = load128(shifts + n);  // lane bytes 0..n-1 to the top
    const __m128i restFirst = load128(shifts + 16 + n);  // lane bytes n..15 to the bottom
    const __m128i carried = _mm_shuffle_epi8(lane, firstBytesLast);
    // restFirst's high bits mark the top n bytes: the new bytes' places.
    const __m128i window = _mm_blendv_epi8(_mm_shuffle_epi8(lane, restFirst), load128(p + n - 16), restFirst);
    return fold128(carried, constantPair(fold128Low, fold128High), window);
}

// The 32-bit register a lane stands for: 128 -> 64 -> 32 bits, the last
// step a Barrett reduction.
FWDESC_TARGET_PCLMUL static inline std::uint32_t reduceLane(__m128i x)
{
    const __m128i mask32 = _mm_setr_epi32(-1, 0, 0, 0);
    x = _mm_xor_si128(_mm_clmulepi64_si128(x, constantPair(fold128Low, fold128High), 0x10),
                      _mm_srli_si128(x, 8));
    __m128i t = _mm_and_si128(x, mask32);
    x = _mm_srli_si128(x, 4);
    x = _mm_xor_si128(x, _mm_clmulepi64_si128(t, constantPair(reduce64, 0), 0x00));
    const __m128i barrett = constantPair(barrettPolynomial, barrettMu);
    t = _mm_and_si128(x, mask32);
    t = _mm_clmulepi64_si128(t, barrett, 0x10);
    t = _mm_and_si128(t, mask32);
    t = _mm_clmulepi64_si128(t, barrett, 0x00);
    x = _mm_xor_si128(x, t);
    return static_cast<std::uint32_t>(_mm_extract_epi32(x, 1));
}

} // namespace fwdesc::crcfold

#endif
