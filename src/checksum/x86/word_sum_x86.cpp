// The word sum with SIMD. The sum of big-endian 16-bit words is, modulo
// 65536, 256 times the sum of the bytes at even offsets plus the sum of the
// bytes at odd offsets; SAD against zero adds eight bytes at a time into
// 64-bit counters that cannot overflow.
#include "checksum/dispatch.h"

#ifdef FWDESC_X86
#include <immintrin.h>

namespace fwdesc {

namespace {

std::uint16_t combine(std::uint64_t evenBytes, std::uint64_t oddBytes, std::uint16_t sum)
{
    return static_cast<std::uint16_t>(sum + (evenBytes << 8) + oddBytes);
}

} // namespace

FWDESC_TARGET("sse2") std::uint16_t sumBlockWordsSse2(const std::uint8_t* p,
                                                                std::size_t length,
                                                                std::uint16_t sum)
{
    const __m128i evenMask = _mm_set1_epi16(0x00FF); // keeps bytes 0, 2, 4, ...
    const __m128i zero = _mm_setzero_si128();
    __m128i even = zero;
    __m128i odd = zero;
    std::size_t i = 0;
    for (; i + 16 <= length; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        even = _mm_add_epi64(even, _mm_sad_epu8(_mm_and_si128(v, evenMask), zero));
        odd = _mm_add_epi64(odd, _mm_sad_epu8(_mm_srli_epi16(v, 8), zero));
    }
    alignas(16) std::uint64_t e[2], o[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(e), even);
    _mm_store_si128(reinterpret_cast<__m128i*>(o), odd);
    sum = combine(e[0] + e[1], o[0] + o[1], sum);
    return sumBlockWordsPlain(p + i, length - i, sum);
}

FWDESC_TARGET("avx2") std::uint16_t sumBlockWordsAvx2(const std::uint8_t* p,
                                                                std::size_t length,
                                                                std::uint16_t sum)
{
    const __m256i evenMask = _mm256_set1_epi16(0x00FF);
    const __m256i zero = _mm256_setzero_si256();
    __m256i even = zero;
    __m256i odd = zero;
    std::size_t i = 0;
    for (; i + 32 <= length; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        even = _mm256_add_epi64(even, _mm256_sad_epu8(_mm256_and_si256(v, evenMask), zero));
        odd = _mm256_add_epi64(odd, _mm256_sad_epu8(_mm256_srli_epi16(v, 8), zero));
    }
    alignas(32) std::uint64_t e[4], o[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(e), even);
    _mm256_store_si256(reinterpret_cast<__m256i*>(o), odd);
    sum = combine(e[0] + e[1] + e[2] + e[3], o[0] + o[1] + o[2] + o[3], sum);
    return sumBlockWordsPlain(p + i, length - i, sum);
}

} // namespace fwdesc
#endif
