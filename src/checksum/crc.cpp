// The section checksum (crc.h). Here: the bit-at-a-time definition, kept
// as the reference; slicing-by-8, which folds eight bytes per step through
// eight constant tables built at compile time; and the choice among all
// implementations (x86/ and arm64/ hold the vector ones).

#include <array>

#include "crc.h"
#include "dispatch.h"

namespace fwdesc {

namespace {

constexpr std::uint32_t crcPolynomial = 0xEDB88320u;

using crcTables = std::array<std::array<std::uint32_t, 256>, 8>;

// tables[0][b] is the register change for byte b; tables[k][b] the change
// for byte b followed by k zero bytes.
constexpr crcTables makeCrcTables()
{
    crcTables tables{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t crc = b;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ ((crc & 1u) ? crcPolynomial : 0u);
        tables[0][b] = crc;
    }
    for (std::size_t k = 1; k < 8; ++k)
        for (std::size_t b = 0; b < 256; ++b)
            tables[k][b] = (tables[k - 1][b] >> 8) ^ tables[0][tables[k - 1][b] & 0xFF];
    return tables;
}

constexpr crcTables crcTable = makeCrcTables();

static_assert(crcTable[0][1] == 0x77073096u, "CRC-32 table");

inline std::uint32_t readLittleEndian32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) |
           (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

} // namespace

std::uint32_t updateCrcBitwise(const std::uint8_t* data, std::size_t length,
                               std::uint32_t crc)
{
    for (std::size_t i = 0; i < length; ++i) {
        unsigned byte = data[i];
        for (int bit = 0; bit < 8; ++bit) {
            const bool differs = ((crc ^ byte) & 1u) != 0;
            crc = (crc >> 1) ^ (differs ? crcPolynomial : 0u);
            byte >>= 1;
        }
    }
    return crc;
}

std::uint32_t updateCrcSlicing8(const std::uint8_t* data, std::size_t length,
                                std::uint32_t crc)
{
    const auto& t = crcTable;
    while (length >= 8) {
        const std::uint32_t lo = readLittleEndian32(data) ^ crc;
        const std::uint32_t hi = readLittleEndian32(data + 4);
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^
              t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^
              t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        data += 8;
        length -= 8;
    }
    while (length-- > 0)
        crc = (crc >> 8) ^ t[0][(crc ^ *data++) & 0xFF];
    return crc;
}

namespace {

constexpr crcImplementation crcImplementationTable[] = {
    {"slicing-by-8", updateCrcSlicing8, anyCpu, cpuLevel::plain},
#ifdef FWDESC_X86
    {"pclmulqdq", updateCrcPclmul, cpuHasPclmul, cpuLevel::pclmulqdq},
    {"vpclmulqdq-avx2", updateCrcVpclmul, cpuHasVpclmulAvx2, cpuLevel::vpclmulqdq},
    {"vpclmulqdq-avx512", updateCrcVpclmul512, cpuHasVpclmulAvx512, cpuLevel::avx512,
     crcVpclmul512FasterHere},
#endif
#ifdef FWDESC_ARM64
    {"pmull", updateCrcPmull, cpuHasPmull, cpuLevel::pmull},
#endif
};

// Chosen on first use; every thread chooses the same.
const crcImplementation& chosenCrc()
{
    static const crcImplementation& chosen = chooseFastest(crcImplementationTable);
    return chosen;
}

} // namespace

const crcImplementation* crcImplementations(std::size_t* count)
{
    *count = sizeof crcImplementationTable / sizeof crcImplementationTable[0];
    return crcImplementationTable;
}

const char* chosenCrcImplementation() { return chosenCrc().name; }

std::uint32_t updateCrc(const std::uint8_t* data, std::size_t length,
                        std::uint32_t crc)
{
    return chosenCrc().run(data, length, crc);
}

} // namespace fwdesc
