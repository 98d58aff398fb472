// `fwdesc check MANIFEST`: describes again every file a manifest names and
// says whether each is still what it was. A manifest is what
// `fwdesc describe --json` wrote, one JSON object a line.
#ifndef FWDESC_TOOL_CHECK_COMMAND_H
#define FWDESC_TOOL_CHECK_COMMAND_H

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "describe_command.h"
#include "exit_status.h"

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

// Parses a manifest's text; `name` is for the messages.
std::vector<manifestEntry> parseManifest(const std::string& text, const std::string& name);

struct fieldChange {
    std::string field;
    std::string was; // the JSON value, or (none)
    std::string now;
};

// The fields that differ between a recorded line and a new one, in the
// recorded line's order, then those only the new one has (but `size`,
// which lines written by older tools lack). The path keys are the file's
// identity and not compared.
std::vector<fieldChange> compareDescriptions(const nlohmann::ordered_json& recorded,
                                             const nlohmann::ordered_json& now);

struct checkOptions {
    std::string manifest; // `-` for standard input
    outputMode output = outputMode::all;
    unsigned jobs = 0;
};

CLI::App* addCheckCommand(CLI::App& app, checkOptions& options);

// 0 when every file matches, 1 when some differ, 16 when some that were
// described cannot be read now, 17 for both.
int runCheck(const checkOptions& options);

} // namespace fwdesc::tool

#endif
