// The section checksum by folding with PMULL, as x86/crc_pclmul.cpp does
// with PCLMULQDQ and with the same constants: 64 bytes at a time are
// carried forward as four 128-bit lanes, then folded into one lane and
// reduced to the 32-bit register. Inputs under 64 bytes, and the last few
// bytes, go to the table-driven form.
#include "checksum/dispatch.h"

#ifdef FWDESC_ARM64
#include <arm_neon.h>

#include "checksum/crc_fold_constants.h"

// PMULL is in the crypto extension, which the two compilers spell apart.
#ifdef __clang__
#define FWDESC_TARGET_PMULL FWDESC_TARGET("crypto")
#else
#define FWDESC_TARGET_PMULL FWDESC_TARGET("+crypto")
#endif

namespace fwdesc {

namespace {

FWDESC_TARGET_PMULL inline uint64x2_t constantPair(std::uint64_t low, std::uint64_t high)
{
    return vcombine_u64(vcreate_u64(low), vcreate_u64(high));
}

FWDESC_TARGET_PMULL inline uint64x2_t load128(const std::uint8_t* p)
{
    return vreinterpretq_u64_u8(vld1q_u8(p));
}

// The 128-bit carry-less product of two 64-bit values.
FWDESC_TARGET_PMULL inline uint64x2_t multiply(std::uint64_t a, std::uint64_t b)
{
    return vreinterpretq_u64_p128(vmull_p64(a, b));
}

// Carries `lane` forward by the distance `k` was made for, onto `next`:
// its low half times k's low half, its high half times k's high half.
FWDESC_TARGET_PMULL inline uint64x2_t fold128(uint64x2_t lane, uint64x2_t k, uint64x2_t next)
{
    const uint64x2_t low = multiply(vgetq_lane_u64(lane, 0), vgetq_lane_u64(k, 0));
    const uint64x2_t high = vreinterpretq_u64_p128(
        vmull_high_p64(vreinterpretq_p64_u64(lane), vreinterpretq_p64_u64(k)));
    return veorq_u64(veorq_u64(low, high), next);
}

FWDESC_TARGET_PMULL inline std::uint64_t low64(uint64x2_t x) { return vgetq_lane_u64(x, 0); }

// The 32-bit register a lane stands for: 128 -> 96 -> 64 -> 32 bits, the
// last step a Barrett reduction. Past the first step every value fits in
// 64 bits: each product is of a 32-bit value and a 33-bit constant.
FWDESC_TARGET_PMULL std::uint32_t reduceLane(uint64x2_t x)
{
    using namespace crcfold;
    constexpr std::uint64_t mask32 = 0xFFFFFFFFu;
    // The low half carried onto the high: at most 96 bits.
    const uint64x2_t y =
        veorq_u64(multiply(low64(x), fold128High), vcombine_u64(vget_high_u64(x), vcreate_u64(0)));
    const std::uint64_t yLow = vgetq_lane_u64(y, 0);
    const std::uint64_t yHigh = vgetq_lane_u64(y, 1);
    // The low 32 bits carried onto the 64 above them.
    std::uint64_t z = (yLow >> 32) | (yHigh << 32);
    z ^= low64(multiply(yLow & mask32, reduce64));
    // z mod P by Barrett: the quotient of its low 32 bits, times P.
    const std::uint64_t quotient = low64(multiply(z & mask32, barrettMu)) & mask32;
    z ^= low64(multiply(quotient, barrettPolynomial));
    return static_cast<std::uint32_t>(z >> 32);
}

} // namespace

FWDESC_TARGET_PMULL std::uint32_t updateCrcPmull(const std::uint8_t* p, std::size_t length,
                                                 std::uint32_t crc)
{
    using namespace crcfold;
    if (length < 64)
        return updateCrcSlicing8(p, length, crc);

    uint64x2_t x0 = veorq_u64(load128(p), constantPair(crc, 0));
    uint64x2_t x1 = load128(p + 16);
    uint64x2_t x2 = load128(p + 32);
    uint64x2_t x3 = load128(p + 48);
    p += 64;
    length -= 64;

    const uint64x2_t by4 = constantPair(fold512Low, fold512High);
    for (; length >= 64; p += 64, length -= 64) {
        x0 = fold128(x0, by4, load128(p));
        x1 = fold128(x1, by4, load128(p + 16));
        x2 = fold128(x2, by4, load128(p + 32));
        x3 = fold128(x3, by4, load128(p + 48));
    }
    const uint64x2_t by1 = constantPair(fold128Low, fold128High);
    x0 = fold128(x0, by1, x1);
    x0 = fold128(x0, by1, x2);
    x0 = fold128(x0, by1, x3);
    for (; length >= 16; p += 16, length -= 16)
        x0 = fold128(x0, by1, load128(p));
    return updateCrcSlicing8(p, length, reduceLane(x0));
}

} // namespace fwdesc
#endif
