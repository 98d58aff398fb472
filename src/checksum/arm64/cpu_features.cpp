// What the CPU can run, as the kernel tells it: the hardware capability
// bits of the auxiliary vector, read once.
#include "checksum/dispatch.h"

#ifdef FWDESC_ARM64
#include <sys/auxv.h>

namespace fwdesc {

namespace {

unsigned long hardwareCapabilities()
{
    static const unsigned long capabilities = getauxval(AT_HWCAP);
    return capabilities;
}

} // namespace

bool cpuHasNeon() { return (hardwareCapabilities() & HWCAP_ASIMD) != 0; }
// PMULL works on NEON registers: it needs both.
bool cpuHasPmull() { return cpuHasNeon() && (hardwareCapabilities() & HWCAP_PMULL) != 0; }

} // namespace fwdesc
#endif
