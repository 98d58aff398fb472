// What the Python module asks of the library, in the module's own terms.
// library_calls.cpp is the one place that reaches the library's internal
// C++ interface (the classification, the section walk and its report);
// everything else in the module sees only this header and fwdesc.h.
#ifndef FWDESC_PYTHON_LIBRARY_CALLS_H
#define FWDESC_PYTHON_LIBRARY_CALLS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fwdesc.h"

namespace fwdesc::python {

// Which reader judged the file; `none` when its first 64 bytes could not
// be read (or it was never opened).
enum class fileKind : std::uint8_t { none, named, sectioned, fixedHeader };

const char* fileKindName(fileKind kind);

struct fileDescription {
    int status = fwStatusFailed;
    fileKind kind = fileKind::none;
    // Zero where the library left it untouched. The record is packed (its
    // alignment is 1); aligned here its words are too.
    alignas(8) fwHdr record{};
    std::string error; // why the file could not be described; empty otherwise
};

// Describes the file at `path` as the tool does: only a regular file is
// opened, and a failure says why.
fileDescription describePath(const std::string& path);

struct sectionEntry {
    std::uint64_t offset;
    std::uint32_t type;
    std::string typeName; // "unknown" for a type the walk does not know
    std::uint32_t length;
    std::uint32_t version;
    std::uint32_t storedChecksum;
    std::optional<std::uint32_t> computedChecksum; // unset when never summed
    std::string verdict;                           // "ok" or why it failed
};

// The checks behind a description: the walk of a sectioned image, or the
// word sum of a fixed-header image.
struct fileChecks {
    fileDescription description;
    bool walked = false; // a sectioned image: sections and stop are set
    std::vector<sectionEntry> sections;
    std::uint64_t stopOffset = 0;
    std::string stopReason;
    std::optional<std::uint16_t> wordSum; // a fixed-header image, when summed
};

fileChecks checkPath(const std::string& path);

} // namespace fwdesc::python

#endif
