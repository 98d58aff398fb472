// The report page as built into the tool (generated from tool/report/ and
// Chart.js at build time): the part before the data and the part after.
#ifndef FWDESC_TOOL_REPORT_ASSETS_H
#define FWDESC_TOOL_REPORT_ASSETS_H

#include <cstddef>

namespace fwdesc::tool {

extern const unsigned char reportPageHead[];
extern const std::size_t reportPageHeadSize;
extern const unsigned char reportPageTail[];
extern const std::size_t reportPageTailSize;

} // namespace fwdesc::tool

#endif
