// Constants for folding the reflected CRC-32 (polynomial 0x104C11DB7) with
// carry-less multiplication, derived at compile time. Folding a 128-bit
// lane forward by d bits multiplies its low half by x^(d+32) mod P and its
// high half by x^(d-32) mod P, each bit-reflected and shifted left by one
// to suit the reflected product. x86's PCLMULQDQ and arm64's PMULL give
// the same 128-bit product of two 64-bit halves, bit for bit, so the
// folding forms of both processors share these.
#ifndef FWDESC_CRC_FOLD_CONSTANTS_H
#define FWDESC_CRC_FOLD_CONSTANTS_H

#include <cstdint>

namespace fwdesc::crcfold {

constexpr std::uint64_t polynomial = 0x104C11DB7u;

constexpr std::uint64_t reflect(std::uint64_t value, int bits)
{
    std::uint64_t out = 0;
    for (int i = 0; i < bits; ++i)
        if (value & (std::uint64_t{1} << i))
            out |= std::uint64_t{1} << (bits - 1 - i);
    return out;
}

// x^n mod P, in normal bit order.
constexpr std::uint64_t xPowerMod(int n)
{
    std::uint64_t r = 1;
    for (int i = 0; i < n; ++i) {
        r <<= 1;
        if (r & (std::uint64_t{1} << 32))
            r ^= polynomial;
    }
    return r;
}

constexpr std::uint64_t foldConstant(int n)
{
    return reflect(xPowerMod(n), 32) << 1;
}

// floor(x^64 / P), for the final Barrett reduction.
constexpr std::uint64_t barrettQuotient()
{
    std::uint64_t q = 0;
    std::uint64_t remainder = 0; // the running dividend x^64, bit by bit
    for (int bit = 64; bit >= 0; --bit) {
        remainder = (remainder << 1) | (bit == 64 ? 1u : 0u);
        if (remainder & (std::uint64_t{1} << 32)) {
            remainder ^= polynomial;
            q |= std::uint64_t{1} << bit;
        }
    }
    return q;
}

// Fold by one 128-bit lane, and reduce 128 -> 64 -> 32 bits.
constexpr std::uint64_t fold128Low = foldConstant(128 + 32);
constexpr std::uint64_t fold128High = foldConstant(128 - 32);
constexpr std::uint64_t fold384Low = foldConstant(384 + 32);
constexpr std::uint64_t fold384High = foldConstant(384 - 32);
constexpr std::uint64_t fold512Low = foldConstant(512 + 32);
constexpr std::uint64_t fold512High = foldConstant(512 - 32);
constexpr std::uint64_t fold256Low = foldConstant(256 + 32);
constexpr std::uint64_t fold256High = foldConstant(256 - 32);
constexpr std::uint64_t fold1024Low = foldConstant(1024 + 32);
constexpr std::uint64_t fold1024High = foldConstant(1024 - 32);
constexpr std::uint64_t fold2048Low = foldConstant(2048 + 32);
constexpr std::uint64_t fold2048High = foldConstant(2048 - 32);
constexpr std::uint64_t fold4096Low = foldConstant(4096 + 32);
constexpr std::uint64_t fold4096High = foldConstant(4096 - 32);
constexpr std::uint64_t reduce64 = foldConstant(64);
constexpr std::uint64_t barrettPolynomial = reflect(polynomial, 33);
constexpr std::uint64_t barrettMu = reflect(barrettQuotient(), 33);

// The published values for the 128- and 512-bit distances.
static_assert(fold512Low == 0x154442BD4u && fold512High == 0x1C6E41596u, "fold constants");
static_assert(fold128Low == 0x1751997D0u && fold128High == 0x0CCAA009Eu, "fold constants");
static_assert(reduce64 == 0x163CD6124u, "fold constants");
// The other distances, against values computed outside this project (x^n
// mod P by repeated squaring, then reflected and shifted as above).
static_assert(fold256Low == 0x0F1DA05AAu && fold256High == 0x15A546366u, "fold constants");
static_assert(fold384Low == 0x03DB1ECDCu && fold384High == 0x174359406u, "fold constants");
static_assert(fold1024Low == 0x1E88EF372u && fold1024High == 0x14A7FE880u, "fold constants");
static_assert(fold2048Low == 0x11542778Au && fold2048High == 0x1322D1430u, "fold constants");
static_assert(fold4096Low == 0x01072DB28u && fold4096High == 0x1D741F35Cu, "fold constants");
static_assert(barrettPolynomial == 0x1DB710641u && barrettMu == 0x1F7011641u, "Barrett constants");

} // namespace fwdesc::crcfold

#endif
