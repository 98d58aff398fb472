// How a file's description is shown to people: a block of text, one fact
// a line. The facts and their JSON line come from the describing layer.
#ifndef FWDESC_TOOL_RENDER_H
#define FWDESC_TOOL_RENDER_H

#include <string>

#include "describing/inspect_file.h"

namespace fwdesc::tool {

std::string renderText(const describing::fileReport& report, bool withSections);

} // namespace fwdesc::tool

#endif
