/*
 * Reduces the section walk's reports to plain codes: any fault becomes -1, and lengthOut is
 * written only when the check finds none.
 */
#include "section_checks.h"

#include "readers/section_walk.h"

namespace fwdesc::test {

int verifySection(const std::uint8_t* section, std::size_t available, std::uint32_t* lengthOut)
{
    const sectionReport report = checkSection(section, available, 0);
    if (report.fault != walkFault::none)
        return -1;
    *lengthOut = report.length;
    return 0;
}

int walkSections(fileReader& file)
{
    return walkSectionFile(file, nullptr, nullptr).fault == walkFault::none ? 0 : -1;
}

} // namespace fwdesc::test
