// Running the fwdesc tool as a user runs it, for the tool's tests: its
// exit status and output, bounded in time, with its stdin, stdout and the
// shell line around it set as a test needs; JSON lines read back and
// checked against the installed schema.
#ifndef FWDESC_TESTS_TOOL_RUN_H
#define FWDESC_TESTS_TOOL_RUN_H

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace fwdesc::test {

struct toolRun {
    int exitStatus;
    std::string out;
    std::string err;
};

// `word` quoted for the shell.
std::string quoted(const std::string& word);

std::string readWhole(const std::string& path);

// How a run is set up around the tool: what its stdin is, where its
// stdout goes instead of the test (`>/dev/full`, `>&-`, `| head -1`), and
// what comes before it on the shell's line (`TERM=dumb`, `trap '' PIPE;`).
struct runSetup {
    std::string input = "</dev/null";
    std::string output;
    std::string prefix;
};

runSetup inputFrom(const std::string& input);
runSetup outputTo(const std::string& output, const std::string& prefix = "");

// Runs the tool in the scratch directory, bounded in time so a tool that
// blocks fails the test instead of hanging it.
toolRun runTool(const std::vector<std::string>& args, const runSetup& setup = {});

// What the tool shows on a terminal: script(1) runs it on a
// pseudo-terminal, its stdout goes away.
std::string onTerminal(const std::string& environment, const std::string& arguments);

// Every JSON line the tests read is checked against the installed schema,
// by Debian's own interpreter (which has Debian's jsonschema module).
void expectMatchesSchema(const std::string& lines);

// The tool's JSON lines, each checked against the schema.
std::vector<nlohmann::json> jsonLines(const std::string& out);

// `head`, then `count` times `path`.
std::vector<std::string> manyCopies(const std::string& path, std::size_t count, std::vector<std::string> head);

// The images of the command-line table in the scratch directory, written
// once: good-named, bad-name, good-sectioned, corrupt-sectioned,
// wrong-magic and short (.bin).
void writeImages();

} // namespace fwdesc::test

#endif
