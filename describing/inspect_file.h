// Describes one file for every front end (the tool, the Python module):
// the library's own classification and readers on a file opened the way
// the library opens it, plus, when asked, the checks behind the verdict
// (the section walk's trace, or the word sum).
#ifndef FWDESC_DESCRIBING_INSPECT_FILE_H
#define FWDESC_DESCRIBING_INSPECT_FILE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "describe.h"
#include "fwdesc.h"
#include "readers/section_walk.h"

namespace fwdesc::describing {

// Every section the walk visited, and where and why it stopped.
struct walkTrace {
    std::vector<sectionReport> sections;
    walkResult result{};
};

struct fileReport {
    std::string path; // the path's bytes, as given or found
    int status = fwStatusFailed;
    imageKind kind = imageKind::none;
    // Zero where the library left it untouched. The record is packed (its
    // alignment is 1); aligned here its words are too.
    alignas(8) fwHdr record{};
    std::string error; // why the file could not be described; empty otherwise
    std::optional<walkTrace> walk;         // with the checks, sectioned images
    std::optional<std::uint16_t> wordSum;  // with the checks, fixed-header images
    std::optional<std::uint64_t> size;     // the open file's status gave it; unset when not opened
};

struct inspectOptions {
    bool sections = false; // also run the checks behind the verdict
};

// Opens `path` as the library does (a regular file only, never blocking
// on a FIFO or a device), describes it and, with `sections`, runs the
// checks the readers did not run while judging it.
fileReport inspectFile(const std::string& path, const inspectOptions& options);

// A path that cannot be described at all (a directory loop, a listing
// that failed, standard input that could not be spooled): status -1, kind
// none, a zero record, and `error` as the reason.
fileReport unreadableFile(const std::string& path, const std::string& error);

} // namespace fwdesc::describing

#endif
