// Standard output, checked: a run whose output did not arrive (a full disk,
// an I/O error, a closed stdout, a reader gone while SIGPIPE is ignored)
// must not end with a success status.
#ifndef FWDESC_TOOL_OUTPUT_H
#define FWDESC_TOOL_OUTPUT_H

#include <cstddef>
#include <stdexcept>
#include <string>

#include "exit_status.h"

namespace fwdesc::tool {

// What a command prints: everything, only the files that are not ok or
// differ (--quiet), or nothing (--status).
enum class outputMode { all, notOk, none };

// Writes to standard output; throws writeError when the stream fails.
void writeOut(const std::string& text);
void writeOut(const void* data, std::size_t size);

// Flushes standard output (stdio and iostreams both) and throws writeError
// when anything written to it so far was lost.
void flushOut();

} // namespace fwdesc::tool

#endif
