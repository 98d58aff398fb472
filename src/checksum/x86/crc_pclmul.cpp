// The section checksum by folding: 64 bytes at a time are carried forward
// as four 128-bit lanes with carry-less multiplication, then folded into
// one lane and reduced to the 32-bit register. Inputs under 64 bytes, and
// the last few bytes, go to the table-driven form.
#include "checksum/dispatch.h"

#ifdef FWDESC_X86
#include "crc_fold.h"

namespace fwdesc {

FWDESC_TARGET_PCLMUL std::uint32_t updateCrcPclmul(const std::uint8_t* p, std::size_t length,
                                                   std::uint32_t crc)
{
    using namespace crcfold;
    if (length < 64)
        return updateCrcSlicing8(p, length, crc);

    __m128i x0 = _mm_xor_si128(load128(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x1 = load128(p + 16);
    __m128i x2 = load128(p + 32);
    __m128i x3 = load128(p + 48);
    p += 64;
    length -= 64;

    const __m128i by4 = constantPair(fold512Low, fold512High);
    for (; length >= 64; p += 64, length -= 64) {
        x0 = fold128(x0, by4, load128(p));
        x1 = fold128(x1, by4, load128(p + 16));
        x2 = fold128(x2, by4, load128(p + 32));
        x3 = fold128(x3, by4, load128(p + 48));
    }
    const __m128i by1 = constantPair(fold128Low, fold128High);
    x0 = fold128(x0, by1, x1);
    x0 = fold128(x0, by1, x2);
    x0 = fold128(x0, by1, x3);
    for (; length >= 16; p += 16, length -= 16)
        x0 = fold128(x0, by1, load128(p));
    return updateCrcSlicing8(p, length, reduceLane(x0));
}

} // namespace fwdesc
#endif
