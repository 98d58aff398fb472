// The cap on the CPU features the checksum code may choose (dispatch.h).
// Only a test build reads it from the environment; the shipped library
// compiles none of this and always allows every level.
#include "checksum/dispatch.h"

#ifdef FWDESC_TEST_CPU_CAP
#include <cstdlib>
#include <cstring>
#endif

namespace fwdesc {

#ifdef FWDESC_TEST_CPU_CAP
namespace {

cpuLevel capFromEnvironment()
{
    struct namedLevel {
        const char* name;
        cpuLevel level;
    };
    static constexpr namedLevel levels[] = {
#ifdef FWDESC_ARM64
        {"portable", cpuLevel::plain}, {"neon", cpuLevel::neon}, {"pmull", cpuLevel::pmull},
#else
        {"plain", cpuLevel::plain},         {"sse2", cpuLevel::sse2},
        {"pclmulqdq", cpuLevel::pclmulqdq}, {"avx2", cpuLevel::avx2},
        {"vpclmulqdq", cpuLevel::vpclmulqdq}, {"avx512", cpuLevel::avx512},
#endif
    };
    const char* value = std::getenv("FWDESC_CPU_CAP");
    if (value != nullptr)
        for (const namedLevel& l : levels)
            if (std::strcmp(value, l.name) == 0)
                return l.level;
    return highestCpuLevel;
}

} // namespace

cpuLevel cpuLevelCap()
{
    static const cpuLevel cap = capFromEnvironment();
    return cap;
}
#else
cpuLevel cpuLevelCap()
{
    return highestCpuLevel;
}
#endif

} // namespace fwdesc
