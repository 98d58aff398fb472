// The choice among the CPU-specific implementations of the two hot loops,
// the section checksum and the word sum. Every implementation gives the
// same value as the reference for every input; the fastest one the CPU
// runs is chosen once, on first use, and never changes afterwards.
#ifndef FWDESC_CHECKSUM_DISPATCH_H
#define FWDESC_CHECKSUM_DISPATCH_H

#include <cstddef>
#include <cstdint>

namespace fwdesc {

using crcFunction = std::uint32_t (*)(const std::uint8_t* data, std::size_t length,
                                      std::uint32_t crc);

using wordSumFunction = std::uint16_t (*)(const std::uint8_t* block, std::size_t length,
                                          std::uint16_t sum);

// Which processor's fast paths this build has. The x86 ones need GCC's
// and Clang's target attribute and <cpuid.h>; the arm64 ones (Linux) the
// same attribute and getauxval(). Any other compiler, processor or system
// builds the portable forms alone.
#if defined(__has_include)
#if __has_include(<cpuid.h>)
#define FWDESC_HAVE_CPUID_H 1
#endif
#if __has_include(<sys/auxv.h>)
#define FWDESC_HAVE_SYS_AUXV_H 1
#endif
#endif
#if (defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)) && \
    (defined(__GNUC__) || defined(__clang__)) && defined(FWDESC_HAVE_CPUID_H)
#define FWDESC_X86 1
#elif defined(__aarch64__) && !defined(__AARCH64EB__) && defined(__linux__) && \
    (defined(__GNUC__) || defined(__clang__)) && defined(FWDESC_HAVE_SYS_AUXV_H)
#define FWDESC_ARM64 1
#endif

// The CPU feature levels the implementations need, lowest first: plain,
// which the portable forms need, then this processor's.
#ifdef FWDESC_ARM64
enum class cpuLevel { plain, neon, pmull };
constexpr cpuLevel highestCpuLevel = cpuLevel::pmull;
#else
enum class cpuLevel { plain, sse2, pclmulqdq, avx2, vpclmulqdq, avx512 };
constexpr cpuLevel highestCpuLevel = cpuLevel::avx512;
#endif

template <class Function>
struct implementation {
    const char* name;
    Function run;
    bool (*available)(); // whether this CPU runs it
    cpuLevel level;      // what it needs, for the test builds' cap below
    // Null for a form that is faster wherever it runs than every form
    // before it; else whether it is on this CPU, asked only where it runs
    // and is allowed. A form that is not is passed over for the ones before.
    bool (*fasterHere)() = nullptr;
};

using crcImplementation = implementation<crcFunction>;
using wordSumImplementation = implementation<wordSumFunction>;

inline bool anyCpu() { return true; }

// The highest level the choice may use. The shipped library has no cap:
// the highest of all. A test build (CMake option FWDESC_TEST_CPU_CAP) reads
// the environment variable FWDESC_CPU_CAP once, on first use: a level's
// name caps the choice there, so that the suites can run every form this
// CPU has; unset or unknown, there is no cap. On x86 the names are plain,
// sse2, pclmulqdq, avx2, vpclmulqdq and avx512; on arm64 portable (for plain),
// neon and pmull.
cpuLevel cpuLevelCap();

// The last implementation of a table, slowest first, that this CPU runs,
// that needs no more than `cap` and that is faster here than those before
// it. The first needs nothing.
template <class Function>
const implementation<Function>& chooseFastest(const implementation<Function>* table,
                                              std::size_t count, cpuLevel cap)
{
    const implementation<Function>* chosen = &table[0];
    for (std::size_t i = 0; i < count; ++i)
        if (table[i].level <= cap && table[i].available() &&
            (table[i].fasterHere == nullptr || table[i].fasterHere()))
            chosen = &table[i];
    return *chosen;
}

template <class Function, std::size_t N>
const implementation<Function>& chooseFastest(const implementation<Function> (&table)[N])
{
    return chooseFastest(table, N, cpuLevelCap());
}

// Every implementation built in, slowest first; the last available one is
// chosen. Tests and benchmarks run each that is available.
const crcImplementation* crcImplementations(std::size_t* count);
const wordSumImplementation* wordSumImplementations(std::size_t* count);

// The names of the implementations that updateCrc and sumBlockWords run.
const char* chosenCrcImplementation();
const char* chosenWordSumImplementation();

// Portable forms, for any CPU.
// Slicing-by-8 with constant tables.
std::uint32_t updateCrcSlicing8(const std::uint8_t* data, std::size_t length, std::uint32_t crc);
// One word at a time.
std::uint16_t sumBlockWordsPlain(const std::uint8_t* block, std::size_t length, std::uint16_t sum);

#ifdef FWDESC_X86
// Compiles one function for the named x86 extensions (GCC and Clang); it
// runs only where the matching cpuHas... says so.
#define FWDESC_TARGET(features) __attribute__((target(features)))

// Folding with carry-less multiplication, 16 bytes a lane (x86/crc_pclmul.cpp).
std::uint32_t updateCrcPclmul(const std::uint8_t* data, std::size_t length, std::uint32_t crc);
// The same with 256-bit lanes (x86/crc_vpclmul.cpp).
std::uint32_t updateCrcVpclmul(const std::uint8_t* data, std::size_t length, std::uint32_t crc);
// The same with 512-bit lanes (x86/crc_vpclmul512.cpp).
std::uint32_t updateCrcVpclmul512(const std::uint8_t* data, std::size_t length, std::uint32_t crc);
// Whether the 512-bit form is faster than the 256-bit one on this CPU
// (x86/crc_width_choice.cpp).
bool crcVpclmul512FasterHere();
// Byte sums of even and odd positions with SAD (x86/word_sum_x86.cpp).
std::uint16_t sumBlockWordsSse2(const std::uint8_t* block, std::size_t length, std::uint16_t sum);
std::uint16_t sumBlockWordsAvx2(const std::uint8_t* block, std::size_t length, std::uint16_t sum);

// What this CPU runs (x86/cpu_features.cpp).
bool cpuHasSse2();
bool cpuHasPclmul();
bool cpuHasAvx2();
bool cpuHasVpclmulAvx2();
// VPCLMULQDQ on 512-bit registers: AVX-512 F and VL, and the operating
// system saves the registers.
bool cpuHasVpclmulAvx512();
#endif

#ifdef FWDESC_ARM64
// Compiles one function for the named arm64 extensions (GCC and Clang);
// it runs only where the matching cpuHas... says so.
#define FWDESC_TARGET(features) __attribute__((target(features)))

// Folding with PMULL's 64-bit carry-less multiplication, 16 bytes a lane
// (arm64/crc_pmull.cpp).
std::uint32_t updateCrcPmull(const std::uint8_t* data, std::size_t length, std::uint32_t crc);
// Byte-swapped words added in 16-bit lanes (arm64/word_sum_neon.cpp).
std::uint16_t sumBlockWordsNeon(const std::uint8_t* block, std::size_t length, std::uint16_t sum);

// What this CPU runs, as the kernel tells it (arm64/cpu_features.cpp).
bool cpuHasNeon();
bool cpuHasPmull();
#endif

} // namespace fwdesc

#endif
