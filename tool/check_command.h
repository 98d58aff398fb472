// `fwdesc check MANIFEST`: describes again every file a manifest names and
// says whether each is still what it was: its description, and its size
// and SHA-256 where the manifest recorded them. A manifest is what
// `fwdesc manifest` (or `fwdesc describe --json`) wrote, one JSON object
// a line.
#ifndef FWDESC_TOOL_CHECK_COMMAND_H
#define FWDESC_TOOL_CHECK_COMMAND_H

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "exit_status.h"
#include "file_arguments.h"
#include "output.h"

namespace CLI {
class App;
}

namespace fwdesc::tool {

struct manifestEntry {
    std::size_t line = 0;
    std::string path;                // the bytes to open: pathBytes when given, else path
    nlohmann::ordered_json recorded; // the line as written
    bool withSections = false;       // it was written with --sections
};

// Parses line `number` of a manifest; `name` is for the messages. Throws
// manifestError, naming the line and why, when the line is not one JSON
// object (nested at most describing::maxJsonDepth deep), holds text after
// a NUL, lacks a string `path` or an integer `status`, its `pathBytes` is
// not hex, or the path (its text or its bytes) holds a NUL.
manifestEntry parseManifestLine(const std::string& text, std::size_t number, const std::string& name);

// One difference between a recorded line and the file now, as shown under
// `PATH: FAILED`: `status: 0 -> 8`, `section 2: storedChecksum 0x... -> 0x...`.
struct fieldChange {
    std::string field; // `status`, or `section 2: storedChecksum`
    std::string was;   // the value as JSON (a section's words in hex), or (none)
    std::string now;
};
std::string shownChange(const fieldChange& change);

// The fields that differ between a recorded line and a new one, in the
// recorded line's order, then those only the new one has. The path keys
// are the file's identity and not compared; `size` and the hash only when
// the recorded line has them (a line written before they were recorded
// still checks by its description); sections one field at a time.
std::vector<fieldChange> compareDescriptions(const nlohmann::ordered_json& recorded,
                                             const nlohmann::ordered_json& now);

struct checkOptions {
    std::string manifest; // `-` for standard input
    outputMode output = outputMode::all;
    unsigned jobs = 0;
    bool strict = false;        // a malformed line fails the check (64)
    bool ignoreMissing = false; // a file that no longer exists is skipped
};

CLI::App* addCheckCommand(CLI::App& app, checkOptions& options);

// The OR of 1 (some file differs) and 16 (some described file cannot be
// read now); 0 when every file matches. 64 when no line was well formed,
// or with `strict` when any was not.
int runCheck(const checkOptions& options);

} // namespace fwdesc::tool

#endif
