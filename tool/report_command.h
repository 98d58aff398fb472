// `fwdesc report`: describes files as `describe --json --sections` does, or
// reads what a manifest or a census recorded, and writes one
// self-contained HTML page about them all.
#ifndef FWDESC_TOOL_REPORT_COMMAND_H
#define FWDESC_TOOL_REPORT_COMMAND_H

#include <string>
#include <vector>

#include "file_arguments.h"
#include "exit_status.h"

namespace CLI {
class App;
}

namespace fwdesc::tool {

struct reportOptions {
    collectOptions collect;                    // PATH..., -r, -L, -j, --files-from, -0
    std::string from;                          // --from FILE.jsonl (`-`: standard input); empty to describe
    std::string output = "fwdesc-report.html"; // "-" for stdout
    std::vector<std::string> commandLine;      // the tool's arguments, for the page's header
};

// Adds `report` with its options to `app`; returns it.
CLI::App* addReportCommand(CLI::App& app, reportOptions& options);

// Exit status: as describe's (the OR of the files' status bits, plus 16
// when some file could not be described; from recorded lines, the same
// over their statuses, and 64 when no line was well formed), or 73 when
// the page cannot be written to its file (standard output failing is a
// write error, 74).
int runReport(const reportOptions& options, const std::string& toolName, const std::string& toolVersion);

} // namespace fwdesc::tool

#endif
