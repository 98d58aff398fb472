// `fwdesc describe` (the default command): describes the files given on
// the command line, in a list file or on standard input, and prints each
// in the order given, as text or as JSON lines, with a progress line when
// someone watches.
#ifndef FWDESC_TOOL_DESCRIBE_COMMAND_H
#define FWDESC_TOOL_DESCRIBE_COMMAND_H

#include "file_arguments.h"
#include "output.h"
#include "progress_line.h"

namespace CLI {
class App;
}

namespace fwdesc::tool {

struct describeOptions {
    collectOptions collect;
    bool json = false;
    bool sections = false;
    outputMode output = outputMode::all;
    progressMode progress = progressMode::automatic;
};

// Adds `describe` with its options to `app`; returns it.
CLI::App* addDescribeCommand(CLI::App& app, describeOptions& options);

// Runs the describe command; returns its exit status. Throws usageError
// when no path was given at all.
int runDescribe(const describeOptions& options);

} // namespace fwdesc::tool

#endif
