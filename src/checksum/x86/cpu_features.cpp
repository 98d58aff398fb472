// What the CPU can run, asked once with cpuid (and xgetbv: the operating
// system must save the 256-bit registers before AVX code may run, and the
// 512-bit ones with their mask registers before AVX-512 code may).
#include "checksum/dispatch.h"

#ifdef FWDESC_X86
#include <cpuid.h>

namespace fwdesc {

namespace {

struct cpuFeatures {
    bool sse2 = false;
    bool sse41 = false;
    bool pclmul = false;
    bool avx2 = false;
    bool vpclmul = false;
    bool vpclmul512 = false;
};

// XCR0's state components: SSE (bit 1) and AVX (bit 2) for the 256-bit
// registers; for AVX-512 also the mask registers (5), the upper halves of
// zmm0-15 (6) and zmm16-31 (7).
constexpr std::uint64_t ymmState = 0x6;
constexpr std::uint64_t zmmState = 0xE6;

std::uint64_t readXcr0()
{
    std::uint32_t low, high;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (std::uint64_t{high} << 32) | low;
}

cpuFeatures detectFeatures()
{
    cpuFeatures f;
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return f;
    f.sse2 = (edx & bit_SSE2) != 0;
    f.sse41 = (ecx & bit_SSE4_1) != 0;
    f.pclmul = f.sse41 && (ecx & bit_PCLMUL) != 0;
    const std::uint64_t xcr0 = (ecx & bit_OSXSAVE) != 0 ? readXcr0() : 0;
    if ((xcr0 & ymmState) != ymmState || (ecx & bit_AVX) == 0)
        return f;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
        f.avx2 = (ebx & bit_AVX2) != 0;
        f.vpclmul = f.avx2 && f.pclmul && (ecx & bit_VPCLMULQDQ) != 0;
        f.vpclmul512 = f.vpclmul && (xcr0 & zmmState) == zmmState && (ebx & bit_AVX512F) != 0 &&
                       (ebx & bit_AVX512VL) != 0;
    }
    return f;
}

const cpuFeatures& features()
{
    static const cpuFeatures detected = detectFeatures();
    return detected;
}

} // namespace

bool cpuHasSse2() { return features().sse2; }
bool cpuHasPclmul() { return features().pclmul; }
bool cpuHasAvx2() { return features().avx2; }
bool cpuHasVpclmulAvx2() { return features().vpclmul; }
bool cpuHasVpclmulAvx512() { return features().vpclmul512; }

} // namespace fwdesc
#endif
