// Which of the two VPCLMULQDQ forms to run where both do. The 512-bit one
// issues half as many carry-less multiplications for the same bytes; that
// makes it faster where the processor executes a 512-bit multiplication
// at the rate of a 256-bit one, and no faster where it splits it into two
// 256-bit halves, or lowers its clock for 512-bit work. No feature bit
// tells these apart (the processors' own performance hints are not
// passed through by every hypervisor), so the two forms are timed against
// each other, once, on first use: the 512-bit form is chosen when it
// takes at most nine tenths of the 256-bit form's time over the same
// bytes. At a tie the 256-bit form is kept.
#include "checksum/dispatch.h"

#ifdef FWDESC_X86
#include <algorithm>
#include <chrono>

#include "aligned_buffer.h"

namespace fwdesc {

namespace {

using clockType = std::chrono::steady_clock;

// 16 KiB, in the core's first-level cache: the comparison is of the
// multiplications' rate, not of the memory's. On the heap, not the stack:
// the first call may come on a host's thread with a small stack. Each timing covers
// 16 runs over it, long enough for the coarsest steady clock (Windows',
// 100 ns); the shortest of five alternating timings counts for each form,
// after one untimed run of each that brings the 512-bit units up to speed.
constexpr std::size_t sampleBytes = 16 * 1024;
constexpr int runsPerTiming = 16;
constexpr int timings = 5;

clockType::duration timeRuns(crcFunction form, const std::uint8_t* bytes)
{
    const auto start = clockType::now();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (int i = 0; i < runsPerTiming; ++i)
        crc = form(bytes, sampleBytes, crc);
    const auto elapsed = clockType::now() - start;
    // The register feeds nothing else: keep the runs from being dropped.
    __asm__ volatile("" : : "r"(crc));
    return elapsed;
}

// Without the memory for the comparison (a host short of it) the 256-bit
// form is kept, the one no processor slows down for.
bool widerFormFaster()
{
    const alignedBuffer sample(sampleBytes);
    std::uint8_t* bytes = sample.data();
    if (bytes == nullptr)
        return false;
    for (std::size_t i = 0; i < sampleBytes; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    timeRuns(updateCrcVpclmul512, bytes);
    timeRuns(updateCrcVpclmul, bytes);
    auto narrow = clockType::duration::max();
    auto wide = clockType::duration::max();
    for (int i = 0; i < timings; ++i) {
        narrow = std::min(narrow, timeRuns(updateCrcVpclmul, bytes));
        wide = std::min(wide, timeRuns(updateCrcVpclmul512, bytes));
    }
    return wide.count() * 10 <= narrow.count() * 9;
}

} // namespace

bool crcVpclmul512FasterHere()
{
    static const bool faster = widerFormFaster();
    return faster;
}

} // namespace fwdesc
#endif
