// The forms of the two hot loops, the section checksum and the word sum.
// Every form gives the same value as the plain definition for every input;
// the fastest one the CPU runs is chosen once, on first use.
#ifndef FWDESC_FORMS_H
#define FWDESC_FORMS_H

#include <cstddef>
#include <cstdint>

namespace fwdesc {

using crcFunction = std::uint32_t (*)(const std::uint8_t* data, std::size_t length,
                                      std::uint32_t crc);

using wordSumFunction = std::uint16_t (*)(const std::uint8_t* block, std::size_t length,
                                          std::uint16_t sum);

template <class Function>
struct fastPathForm {
    const char* name;
    Function run;
    bool (*available)(); // whether this CPU runs it
};

using crcForm = fastPathForm<crcFunction>;
using wordSumForm = fastPathForm<wordSumFunction>;

inline bool anyCpu() { return true; }

// The last form of a table, slowest first, that this CPU runs.
template <class Function, std::size_t N>
Function fastestAvailable(const fastPathForm<Function> (&table)[N])
{
    Function chosen = table[0].run;
    for (const auto& form : table)
        if (form.available())
            chosen = form.run;
    return chosen;
}

// Every form built in, slowest first; the last available one is chosen.
// Tests and benchmarks run each that is available.
const crcForm* crcForms(std::size_t* count);

// Slicing-by-8 with constant tables: any CPU.
std::uint32_t updateCrcSlicing8(const std::uint8_t* data, std::size_t length, std::uint32_t crc);

// As crcForms: slowest first, the last available one chosen.
const wordSumForm* wordSumForms(std::size_t* count);

// One word at a time: any CPU.
std::uint16_t sumBlockWordsPlain(const std::uint8_t* block, std::size_t length, std::uint16_t sum);

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#define FWDESC_X86 1
// Folding with carry-less multiplication, 16 bytes a lane (x86/crc_pclmul.cpp).
std::uint32_t updateCrcPclmul(const std::uint8_t* data, std::size_t length, std::uint32_t crc);
// The same with 256-bit lanes (x86/crc_vpclmul.cpp).
std::uint32_t updateCrcVpclmul(const std::uint8_t* data, std::size_t length, std::uint32_t crc);
// Byte sums of even and odd positions with SAD (x86/word_sum_x86.cpp).
std::uint16_t sumBlockWordsSse2(const std::uint8_t* block, std::size_t length, std::uint16_t sum);
std::uint16_t sumBlockWordsAvx2(const std::uint8_t* block, std::size_t length, std::uint16_t sum);
bool cpuHasPclmul();
bool cpuHasVpclmulAvx2();
bool cpuHasSse2();
bool cpuHasAvx2();
#endif

} // namespace fwdesc

#endif
