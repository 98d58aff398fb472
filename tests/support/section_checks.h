// The section walk's forms that the library itself does not use: the
// check of one section and the walk of a whole file to a plain verdict.
// For the tests and the fuzz targets.
#ifndef FWDESC_SECTION_CHECKS_H
#define FWDESC_SECTION_CHECKS_H

#include <cstddef>
#include <cstdint>

#include "file_reader.h"

namespace fwdesc::test {

// Returns 0 and stores the body length when the section at the start of
// `section[0..available)` is good, -1 otherwise.
int verifySection(const std::uint8_t* section, std::size_t available, std::uint32_t* lengthOut);

// 0 when the whole file is a chain of good sections, -1 otherwise.
int walkSections(fileReader& file);

} // namespace fwdesc::test

#endif
