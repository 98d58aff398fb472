// The tool's command line: every command with its options, as one CLI11
// definition. main.cpp parses and runs it; the tests read the same
// definition to hold --help, the manual page, the completion and the
// README against it.
#ifndef FWDESC_TOOL_COMMAND_LINE_H
#define FWDESC_TOOL_COMMAND_LINE_H

#include <CLI/CLI.hpp>

#include "build_command.h"
#include "check_command.h"
#include "describe_command.h"
#include "manifest_command.h"
#include "report_command.h"

namespace fwdesc::tool {

// Each command's synopsis, one a line (continued on indented lines).
extern const char* const usageText;
extern const char* const exitStatusText;

struct commandLine {
    commandLine();
    commandLine(const commandLine&) = delete;
    commandLine& operator=(const commandLine&) = delete;

    CLI::App app;
    describeOptions describe;
    reportOptions report;
    manifestOptions manifest;
    checkOptions check;
    buildOptions build;
    CLI::App* describeCommand;
    CLI::App* reportCommand;
    CLI::App* manifestCommand;
    CLI::App* checkCommand;
    CLI::App* buildCommand;
};

// Whether `word`, first on the command line, names a command (or asks for
// help or the version) rather than a path to describe.
bool isCommandWord(const std::string& word);

} // namespace fwdesc::tool

#endif
