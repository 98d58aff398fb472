// `fwdesc report`: describes files as `describe --json --sections` does and
// writes one self-contained HTML page about them all.
#ifndef FWDESC_TOOL_REPORT_COMMAND_H
#define FWDESC_TOOL_REPORT_COMMAND_H

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "paths.h"

namespace fwdesc::tool {

struct reportOptions {
    std::vector<std::string> paths;
    pathOptions walk;
    unsigned jobs = 0;
    std::string output = "fwdesc-report.html"; // "-" for stdout
};

void addReportOptions(CLI::App& app, reportOptions& options);

// Exit status: as describe's (the OR of the files' status bits, plus 16
// when some file could not be described), or 73 when the page cannot be
// written.
int runReport(const reportOptions& options, const std::string& toolName);

} // namespace fwdesc::tool

#endif
