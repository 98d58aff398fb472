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

// How each file is shown: a block of labelled lines for people, one line
// a file (as `file` writes), or one JSON object a line for scripts.
enum class outputFormat { block, line, json };

struct describeOptions {
    collectOptions collect;
    outputFormat format = outputFormat::block;
    bool formatGiven = false; // --format or --json: -q then keeps the format
    bool sections = false;
    bool sha256 = false;
    outputMode output = outputMode::all;
    progressMode progress = progressMode::automatic;
};

// The format a run prints in: as given, else `line` for -q (one line a
// file that is not ok, as `sha256sum --quiet` does), else `block`.
outputFormat effectiveFormat(const describeOptions& options);

// Adds `describe` with its options to `app`; returns it.
CLI::App* addDescribeCommand(CLI::App& app, describeOptions& options);

// Runs the describe command; returns its exit status. Throws usageError
// when no path was given at all.
int runDescribe(const describeOptions& options);

} // namespace fwdesc::tool

#endif
