// `fwdesc report`: describes files as `describe --json --sections` does and
// writes one self-contained HTML page about them all.
#ifndef FWDESC_TOOL_REPORT_COMMAND_H
#define FWDESC_TOOL_REPORT_COMMAND_H

#include <string>

#include "describe_command.h"
#include "exit_status.h"

namespace CLI {
class App;
}

namespace fwdesc::tool {

struct reportOptions {
    collectOptions collect;                    // PATH..., -r, -L, -j, --files-from, -0
    std::string output = "fwdesc-report.html"; // "-" for stdout
};

// Adds `report` with its options to `app`; returns it.
CLI::App* addReportCommand(CLI::App& app, reportOptions& options);

// Exit status: as describe's (the OR of the files' status bits, plus 16
// when some file could not be described), or 73 when the page cannot be
// written to its file (standard output failing is a write error, 74).
int runReport(const reportOptions& options, const std::string& toolName);

} // namespace fwdesc::tool

#endif
