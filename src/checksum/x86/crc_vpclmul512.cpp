// The folding form with 512-bit lanes (VPCLMULQDQ on AVX-512 registers):
// each register holds four 128-bit lanes, 64 bytes. The carry-less
// multiplications are what limits the fold, and one on a 512-bit register
// does the work of two on 256-bit ones, so this form keeps enough
// registers in flight to issue one every cycle: eight on x86-64, 512 bytes
// a step. The 32-bit processor names only eight vector registers in all,
// so there four carry the fold, 256 bytes a step, with the constant and
// the two products beside them. Each step's three-way XOR (both products
// and the next bytes) is one VPTERNLOGQ. At the end the registers are
// folded into one, its four lanes into one 128-bit lane, which the 128-bit
// form's reduction finishes, after folding in the last bytes (under 16) the
// same way. Inputs under two steps go to the 256-bit form.
#include "checksum/dispatch.h"

#ifdef FWDESC_X86
#include "crc_fold.h"

#define FWDESC_TARGET_VPCLMUL512 FWDESC_TARGET("vpclmulqdq,pclmul,avx512f,avx512vl,avx2,sse4.1")

namespace fwdesc {

namespace {

#ifdef __x86_64__
constexpr std::size_t foldRegisters = 8;
#else
constexpr std::size_t foldRegisters = 4;
#endif
constexpr std::size_t registerBytes = 64;
constexpr std::size_t stepBytes = foldRegisters * registerBytes;

FWDESC_TARGET_VPCLMUL512 inline __m512i constantPairs(std::uint64_t low, std::uint64_t high)
{
    const auto l = static_cast<long long>(low);
    const auto h = static_cast<long long>(high);
    return _mm512_set_epi64(h, l, h, l, h, l, h, l);
}

FWDESC_TARGET_VPCLMUL512 inline __m512i load(const std::uint8_t* p)
{
    return _mm512_loadu_si512(p);
}

// lanes * k (both halves) XOR next, as one three-way XOR.
FWDESC_TARGET_VPCLMUL512 inline __m512i fold(__m512i lanes, __m512i k, __m512i next)
{
    const __m512i low = _mm512_clmulepi64_epi128(lanes, k, 0x00);
    const __m512i high = _mm512_clmulepi64_epi128(lanes, k, 0x11);
    return _mm512_ternarylogic_epi64(low, high, next, 0x96);
}

// The constants that carry a register forward over `registers` registers.
FWDESC_TARGET_VPCLMUL512 inline __m512i foldBy(std::size_t registers)
{
    using namespace crcfold;
    switch (registers) {
    case 8: return constantPairs(fold4096Low, fold4096High);
    case 4: return constantPairs(fold2048Low, fold2048High);
    case 2: return constantPairs(fold1024Low, fold1024High);
    default: return constantPairs(fold512Low, fold512High);
    }
}

// The register's four lanes as one: the first three carried forward onto
// the last by 384, 256 and 128 bits.
FWDESC_TARGET_VPCLMUL512 inline __m128i foldLanes(__m512i x)
{
    using namespace crcfold;
    const auto k = [](std::uint64_t v) { return static_cast<long long>(v); };
    const __m512i byLane = _mm512_set_epi64(0, 0, k(fold128High), k(fold128Low), k(fold256High),
                                            k(fold256Low), k(fold384High), k(fold384Low));
    // The last lane is kept as it is, the others' products replace them.
    const __m512i last = _mm512_maskz_mov_epi64(0xC0, x);
    const __m512i carried = _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, byLane, 0x00),
                                                      _mm512_clmulepi64_epi128(x, byLane, 0x11), last, 0x96);
    // (GCC 12 warns of the unmasked extracts' undefined inputs: these
    // masked ones take none.)
    const __m256i halves = _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(0xF, carried, 0),
                                            _mm512_maskz_extracti64x4_epi64(0xF, carried, 1));
    return _mm_xor_si128(_mm256_castsi256_si128(halves), _mm256_extracti128_si256(halves, 1));
}

} // namespace

FWDESC_TARGET_VPCLMUL512 std::uint32_t updateCrcVpclmul512(const std::uint8_t* p, std::size_t length,
                                                           std::uint32_t crc)
{
    using namespace crcfold;
    if (length < 2 * stepBytes)
        return updateCrcVpclmul(p, length, crc);

    __m512i x[foldRegisters];
    x[0] = _mm512_xor_si512(load(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
#pragma GCC unroll 8
    for (std::size_t i = 1; i < foldRegisters; ++i)
        x[i] = load(p + i * registerBytes);
    p += stepBytes;
    length -= stepBytes;

    const __m512i byStep = foldBy(foldRegisters);
    // Unrolled, so that the registers stay registers.
    for (; length >= stepBytes; p += stepBytes, length -= stepBytes)
#pragma GCC unroll 8
        for (std::size_t i = 0; i < foldRegisters; ++i)
            x[i] = fold(x[i], byStep, load(p + i * registerBytes));

    // The registers halved in turn, each of the first half carried onto
    // its partner in the second, so that the chain stays short.
#pragma GCC unroll 4
    for (std::size_t half = foldRegisters / 2; half >= 1; half /= 2) {
        const __m512i by = foldBy(half);
#pragma GCC unroll 4
        for (std::size_t i = 0; i < half; ++i)
            x[i] = fold(x[i], by, x[i + half]);
    }
    const __m512i byOne = foldBy(1);
    for (; length >= registerBytes; p += registerBytes, length -= registerBytes)
        x[0] = fold(x[0], byOne, load(p));

    const __m128i by1 = constantPair(fold128Low, fold128High);
    __m128i lane = foldLanes(x[0]);
    for (; length >= 16; p += 16, length -= 16)
        lane = fold128(lane, by1, load128(p));
    if (length > 0)
        lane = foldLastBytes(lane, p, length);
    return reduceLane(lane);
}

} // namespace fwdesc
#endif
