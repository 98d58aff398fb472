// The word sum with SIMD. With SSE2: the sum of big-endian 16-bit words
// is, modulo 65536, 256 times the sum of the bytes at even offsets plus the
// sum of the bytes at odd offsets; SAD against zero adds eight bytes at a
// time into 64-bit counters that cannot overflow.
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

FWDESC_TARGET("avx2") static inline __m256i swappedWords(const std::uint8_t* p, __m256i byteSwap)
{
    return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), byteSwap);
}

// With AVX2 the words are summed as words: each 16-bit lane takes the
// byte-swapped words at its position, modulo 65536 like the sum itself,
// so that no lane can lose anything the total keeps. Four accumulators,
// 128 bytes a step, keep the adds independent.
FWDESC_TARGET("avx2") std::uint16_t sumBlockWordsAvx2(const std::uint8_t* p,
                                                                std::size_t length,
                                                                std::uint16_t sum)
{
    const __m256i byteSwap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14,
                                              1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    __m256i a0 = _mm256_setzero_si256();
    __m256i a1 = a0, a2 = a0, a3 = a0;
    std::size_t i = 0;
    for (; i + 128 <= length; i += 128) {
        a0 = _mm256_add_epi16(a0, swappedWords(p + i, byteSwap));
        a1 = _mm256_add_epi16(a1, swappedWords(p + i + 32, byteSwap));
        a2 = _mm256_add_epi16(a2, swappedWords(p + i + 64, byteSwap));
        a3 = _mm256_add_epi16(a3, swappedWords(p + i + 96, byteSwap));
    }
    for (; i + 32 <= length; i += 32)
        a0 = _mm256_add_epi16(a0, swappedWords(p + i, byteSwap));
    const __m256i lanes = _mm256_add_epi16(_mm256_add_epi16(a0, a1), _mm256_add_epi16(a2, a3));
    // Pairs of lanes into 32 bits (as signed words: the same modulo 65536).
    const __m256i pairs = _mm256_madd_epi16(lanes, _mm256_set1_epi16(1));
    alignas(32) std::uint32_t part[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(part), pairs);
    std::uint32_t total = sum;
    for (std::uint32_t x : part)
        total += x;
    return sumBlockWordsPlain(p + i, length - i, static_cast<std::uint16_t>(total));
}

} // namespace fwdesc
#endif
