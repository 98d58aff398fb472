// Describes one file for the tool: the library's own classification and
// readers, plus, when asked, the section walk's trace or the word sum.
#ifndef FWDESC_TOOL_INSPECT_H
#define FWDESC_TOOL_INSPECT_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "describe.h"
#include "fwdesc.h"
#include "checksum/crc.h"
#include "checksum/dispatch.h"
#include "checksum/word_sum.h"
#include "readers/readers.h"
#include "readers/section_walk.h"

namespace fwdesc::tool {

struct walkTrace {
    std::vector<sectionReport> sections;
    walkResult result{};
};

struct fileReport {
    std::string path;
    int status = fwStatusFailed;
    imageKind kind = imageKind::none;
    fwHdr record{};
    std::string error; // why the file could not be described; empty otherwise
    std::optional<walkTrace> walk;          // with --sections, sectioned images
    std::optional<std::uint16_t> wordSum;   // with --sections, fixed-header images
    std::optional<std::uint64_t> fileSize;  // the size its status gave, when it was opened
    describeFailure failure = describeFailure::none; // the library's reason for fwStatusFailed
    std::string sha256;      // with sha256: the file's digest in lower-case hex ...
    std::string sha256Error; // ... or why there is none (a file too large, a read error)
};

struct inspectOptions {
    bool sections = false;
    bool sha256 = false; // the digest of the file's bytes
};

// Whether the file could not be opened or read, as opposed to read and
// not judged (too short, a name without a version): what `manifest` and
// `check` set 16 in the exit status for.
bool couldNotBeRead(const fileReport& report);

// Never opens anything but a regular file for reading, so a FIFO or a
// device given as a path cannot block or feed the tool.
fileReport inspectFile(const std::string& path, const inspectOptions& options);

} // namespace fwdesc::tool

#endif
