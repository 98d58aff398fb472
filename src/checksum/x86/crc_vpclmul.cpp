// The folding form with 256-bit lanes (VPCLMULQDQ): 128 bytes at a time in
// four registers, each holding two 128-bit lanes, then folded down to one
// 128-bit lane that the 128-bit form finishes. Inputs under 256 bytes go to
// the 128-bit form.
#include "checksum/dispatch.h"

#ifdef FWDESC_X86
#include "crc_fold.h"

#define FWDESC_TARGET_VPCLMUL FWDESC_TARGET("vpclmulqdq,pclmul,avx2,sse4.1")

namespace fwdesc {

namespace {

FWDESC_TARGET_VPCLMUL inline __m256i constantPairs(std::uint64_t low, std::uint64_t high)
{
    return _mm256_set_epi64x(static_cast<long long>(high), static_cast<long long>(low),
                             static_cast<long long>(high), static_cast<long long>(low));
}

FWDESC_TARGET_VPCLMUL inline __m256i load(const std::uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

FWDESC_TARGET_VPCLMUL inline __m256i fold(__m256i lanes, __m256i k, __m256i next)
{
    const __m256i low = _mm256_clmulepi64_epi128(lanes, k, 0x00);
    const __m256i high = _mm256_clmulepi64_epi128(lanes, k, 0x11);
    return _mm256_xor_si256(_mm256_xor_si256(low, high), next);
}

} // namespace

FWDESC_TARGET_VPCLMUL std::uint32_t updateCrcVpclmul(const std::uint8_t* p, std::size_t length,
                                                     std::uint32_t crc)
{
    using namespace crcfold;
    if (length < 256)
        return updateCrcPclmul(p, length, crc);

    __m256i y0 = _mm256_xor_si256(load(p), _mm256_setr_epi32(static_cast<int>(crc), 0, 0, 0, 0, 0, 0, 0));
    __m256i y1 = load(p + 32);
    __m256i y2 = load(p + 64);
    __m256i y3 = load(p + 96);
    p += 128;
    length -= 128;

    const __m256i by8 = constantPairs(fold1024Low, fold1024High);
    for (; length >= 128; p += 128, length -= 128) {
        y0 = fold(y0, by8, load(p));
        y1 = fold(y1, by8, load(p + 32));
        y2 = fold(y2, by8, load(p + 64));
        y3 = fold(y3, by8, load(p + 96));
    }
    const __m256i by2 = constantPairs(fold256Low, fold256High);
    y0 = fold(y0, by2, y1);
    y0 = fold(y0, by2, y2);
    y0 = fold(y0, by2, y3);
    for (; length >= 32; p += 32, length -= 32)
        y0 = fold(y0, by2, load(p));

    // The low lane of the last register is carried onto its high lane.
    const __m128i by1 = constantPair(fold128Low, fold128High);
    __m128i x = fold128(_mm256_castsi256_si128(y0), by1, _mm256_extracti128_si256(y0, 1));
    for (; length >= 16; p += 16, length -= 16)
        x = fold128(x, by1, load128(p));
    return updateCrcSlicing8(p, length, reduceLane(x));
}

} // namespace fwdesc
#endif
