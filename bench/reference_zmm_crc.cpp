// The reference the library's 512-bit checksum form is measured against:
// a plain fold of eight 512-bit registers (512 bytes a step) with a
// three-way XOR, folded down register by register, then lane by lane, and
// a Barrett reduction; written apart from the library, its constants
// computed here. Bytes the fold leaves (under 16) go through a table.
#include "reference_zmm_crc.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>

#include <array>

// Input goes through one fold that shrinks long data to a single 512-bit register, then to 128
// bits, then to the 32-bit register, and a byte table finishes the tail. Fold and table both take
// and return the raw register without inverting it, so one can continue where the other stopped.
// The fold's constants are worked out at compile time from the polynomial. The caller must ask
// whether the CPU can run it first, since the fold does not check.
#define REFERENCE_TARGET __attribute__((target("avx512f,avx512vl,vpclmulqdq,pclmul,sse4.1")))

namespace {

// Bit 32 is kept, so the XOR that reduces a 33-bit value also clears its top bit.
constexpr std::uint64_t crcPolynomial = 0x104C11DB7u;

// x^n mod P, bit-reflected in 32 bits and shifted left by one, for the
// reflected products.
constexpr std::uint64_t shiftConstant(int n)
{
    std::uint64_t r = 1;
    for (int i = 0; i < n; ++i) {
        r <<= 1;
        if (r >> 32)
            r ^= crcPolynomial;
    }
    std::uint64_t reflected = 0;
    for (int i = 0; i < 32; ++i)
        if (r >> i & 1)
            reflected |= std::uint64_t{1} << (31 - i);
    // The product of two reflected values comes out one bit low; the shift here makes up for it.
    return reflected << 1;
}

// floor(x^64 / P) and P, each reflected in 33 bits.
constexpr std::uint64_t reflect33(std::uint64_t v)
{
    std::uint64_t out = 0;
    for (int i = 0; i < 33; ++i)
        if (v >> i & 1)
            out |= std::uint64_t{1} << (32 - i);
    return out;
}

constexpr std::uint64_t quotient64()
{
    // Long division of x^64 by P, one quotient bit at a time.
    std::uint64_t q = 0, rem = 0;
    // The remainder first reaches x^32 at bit 32, so the quotient has 33 bits and fits reflect33.
    for (int bit = 64; bit >= 0; --bit) {
        rem = rem << 1 | (bit == 64 ? 1u : 0u);
        if (rem >> 32 & 1) {
            rem ^= crcPolynomial;
            q |= std::uint64_t{1} << bit;
        }
    }
    return q;
}

constexpr std::array<std::uint32_t, 256> byteTable()
{
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t c = b;
        // For b = 0x80, seven plain shifts leave 1 and the eighth gives 0xEDB88320.
        for (int k = 0; k < 8; ++k)
            c = c & 1 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[b] = c;
    }
    return t;
}

constexpr auto table = byteTable();

std::uint32_t byBytes(const std::uint8_t* p, std::size_t n, std::uint32_t crc)
{
    while (n-- > 0)
        crc = (crc >> 8) ^ table[(crc ^ *p++) & 0xFF];
    return crc;
}

struct foldPair {
    long long low, high;
};

// In reflected data the low half holds the earlier bytes, 64 powers above the high half, so its
// constant is 64 powers larger: for 512 these are x^544 and x^480.
constexpr foldPair pairFor(int distance)
{
    return {static_cast<long long>(shiftConstant(distance + 32)), static_cast<long long>(shiftConstant(distance - 32))};
}

constexpr foldPair by4096 = pairFor(4096);
constexpr foldPair by512 = pairFor(512);
constexpr foldPair by128 = pairFor(128);
constexpr auto by64 = static_cast<long long>(shiftConstant(64));
constexpr auto barrettMu = static_cast<long long>(reflect33(quotient64()));
constexpr auto barrettP = static_cast<long long>(reflect33(crcPolynomial));

REFERENCE_TARGET __m512i pairs(foldPair k)
{
    return _mm512_set_epi64(k.high, k.low, k.high, k.low, k.high, k.low, k.high, k.low);
}

REFERENCE_TARGET __m512i step(__m512i x, __m512i k, __m512i data)
{
    // 0x00 multiplies the low halves and 0x11 the high ones; 0x96 is the truth table of a
    // three-way XOR.
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11),
                                     data, 0x96);
}

REFERENCE_TARGET __m128i step128(__m128i x, __m128i k, __m128i data)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), data);
}

REFERENCE_TARGET __m128i pair128(foldPair k)
{
    return _mm_set_epi64x(k.high, k.low);
}

REFERENCE_TARGET std::uint32_t barrett(__m128i x)
{
    const __m128i low32 = _mm_setr_epi32(-1, 0, 0, 0);
    // 128 -> 96 -> 64 bits.
    x = _mm_xor_si128(_mm_clmulepi64_si128(x, pair128(by128), 0x10), _mm_srli_si128(x, 8));
    x = _mm_xor_si128(_mm_srli_si128(x, 4),
                      _mm_clmulepi64_si128(_mm_and_si128(x, low32),
                                           _mm_set_epi64x(0, by64), 0x00));
    const __m128i mu = _mm_set_epi64x(barrettMu, barrettP);
    // 0x10 picks mu from the high half, and 0x00 below picks P from the low half; swapping the two
    // in mu breaks both products.
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), mu, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), mu, 0x00);
    return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

REFERENCE_TARGET std::uint32_t zmmFold(const std::uint8_t* p, std::size_t n, std::uint32_t crc)
{
    // From 1024 bytes the wide loop runs at least once. With n = 1100, the first load leaves 588,
    // one wide step 76, one 64-byte step 12, and the table takes those 12.
    if (n < 1024)
        return byBytes(p, n, crc);
    __m512i x[8];
    for (int i = 0; i < 8; ++i)
        x[i] = _mm512_loadu_si512(p + 64 * i);
    // The incoming register belongs to the first four bytes only, so the mask clears the other
    // lanes.
    x[0] = _mm512_xor_si512(x[0], _mm512_maskz_mov_epi32(1, _mm512_set1_epi32(static_cast<int>(crc))));
    p += 512;
    n -= 512;
    const __m512i by8 = pairs(by4096);
    for (; n >= 512; p += 512, n -= 512)
        for (int i = 0; i < 8; ++i)
            x[i] = step(x[i], by8, _mm512_loadu_si512(p + 64 * i));
    const __m512i by1 = pairs(by512);
    // x[0] holds the earliest bytes, so the registers must be folded in rising order, each 512
    // bits further on.
    __m512i y = x[0];
    for (int i = 1; i < 8; ++i)
        y = step(y, by1, x[i]);
    for (; n >= 64; p += 64, n -= 64)
        y = step(y, by1, _mm512_loadu_si512(p));
    alignas(64) std::uint8_t lanes[64];
    _mm512_store_si512(lanes, y);
    __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes));
    for (int lane = 1; lane < 4; ++lane)
        v = step128(v, pair128(by128), _mm_load_si128(reinterpret_cast<const __m128i*>(lanes + 16 * lane)));
    for (; n >= 16; p += 16, n -= 16)
        v = step128(v, pair128(by128), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return byBytes(p, n, barrett(v));
}

bool cpuRunsIt()
{
    unsigned a, b, c, d;
    // OSXSAVE must be tested before xgetbv, which faults without it.
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_PCLMUL))
        return false;
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    // Every bit of the mask must be set: AVX-512 in the CPU is not enough when the operating
    // system does not save its registers.
    if ((lo & 0xE6) != 0xE6 || !__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return false;
    return (b & bit_AVX512F) && (b & bit_AVX512VL) && (c & bit_VPCLMULQDQ);
}

} // namespace

bool referenceZmmCrcRuns()
{
    static const bool runs = cpuRunsIt();
    return runs;
}

std::uint32_t referenceZmmCrc(const std::uint8_t* data, std::size_t length, std::uint32_t crc)
{
    // Even short input enters code compiled for AVX-512, so referenceZmmCrcRuns must have returned
    // true.
    return zmmFold(data, length, crc);
}

#else

bool referenceZmmCrcRuns() { return false; }

// Returns the register unchanged and reads no data, so the result means nothing here.
std::uint32_t referenceZmmCrc(const std::uint8_t*, std::size_t, std::uint32_t crc) { return crc; }

#endif
