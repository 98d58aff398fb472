// How a file's description is shown to people: a block of text, one fact
// a line. The facts and their JSON line come from the describing layer.
#ifndef FWDESC_TOOL_RENDER_H
#define FWDESC_TOOL_RENDER_H

#include <string>

#include "describing/inspect_file.h"

namespace fwdesc::tool {

// A block of lines: the path, then one labelled field a line.
std::string renderText(const describing::fileReport& report, bool withSections);
// One line, as `file` writes: `PATH: KIND; VERDICT; product CODE (TEXT);
// version SHORT` (when there is one), or `PATH: [KIND; ]cannot be read: WHY`.
std::string renderLine(const describing::fileReport& report);

} // namespace fwdesc::tool

#endif
