/*
 * Runs the command-line tool through the shell for the tests and hands back its output, error text
 * and exit status. The commands work inside the shared scratch directory, where the images are
 * written once and the captured streams are kept in files. Output meant as JSON is parsed line by
 * line and, on the way, checked against the schema by an outside validator. A second way of
 * running gives the tool a pseudo-terminal and returns what appears there.
 */
#include "tool_run.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace fwdesc::test {

// Makes one shell word of any text. A single quote cannot stand inside single quotes, so it closes
// them, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
std::string quoted(const std::string& word)
{
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A file that cannot be opened reads as an empty string, which runTool relies on for a missing
// status file.
std::string readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the tool in the scratch directory, bounded in time so a tool that
// blocks fails the test instead of hanging it.
toolRun runTool(const std::vector<std::string>& args, const runSetup& setup)
{
    // Both names are the same for every run, so calls must not overlap.
    const std::string errPath = scratch().path("tool-stderr.txt");
    const std::string statusPath = scratch().path("tool-status.txt");
    // The tool's own status, also when its output goes down a pipe.
    std::string command = "cd " + quoted(scratch().path("")) + " && " + setup.prefix + " { timeout 60 " +
                          quoted(FWDESC_TOOL_PATH);
    // Arguments are quoted, but the prefix, input and output of the setup go in as raw shell text.
    for (const auto& arg : args)
        command += " " + quoted(arg);
    // The status is written inside the braces, before `output` applies, so a pipe after them
    // cannot replace it.
    command += " 2>" + quoted(errPath) + " " + setup.input + "; echo $? >" + quoted(statusPath) + "; } " +
               setup.output;
    std::FILE* pipe = popen(command.c_str(), "r");
    toolRun run{-1, {}, {}};
    if (pipe == nullptr)
        return run;
    char buffer[4096];
    std::size_t got;
    // Reads to the end before pclose, as a child with a full pipe would otherwise wait. Appending
    // by length keeps NUL bytes.
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.out.append(buffer, got);
    pclose(pipe);
    const std::string status = readWhole(statusPath);
    run.exitStatus = status.empty() ? -1 : std::stoi(status);
    // Removed so that a later run which fails before its echo gives -1 and not this run's status.
    fs::remove(statusPath);
    run.err = readWhole(errPath);
    return run;
}

// Every JSON line the tests read is checked against the installed schema,
// by Debian's own interpreter (which has Debian's jsonschema module).
void expectMatchesSchema(const std::string& lines)
{
    static int batch = 0;
    const std::string path = scratch().path("json-lines-" + std::to_string(++batch) + ".jsonl");
    {
        std::ofstream out(path, std::ios::binary);
        out << lines;
    }
    const std::string command = "/usr/bin/python3 " + quoted(FWDESC_VALIDATOR_PATH) + " " +
                                quoted(FWDESC_SCHEMA_PATH) + " " + quoted(path) + " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string report;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        report.append(buffer, got);
    // pclose gives the wait status, which is 0 only when the validator exited with 0.
    EXPECT_EQ(pclose(pipe), 0) << "JSON lines that do not match the schema:\n" << report << lines;
}

// A line that is not JSON, even a blank one, makes parse throw and fails the test. Empty output
// skips the schema check.
std::vector<nlohmann::json> jsonLines(const std::string& out)
{
    std::vector<nlohmann::json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line));
    if (!lines.empty())
        expectMatchesSchema(out);
    return lines;
}

// Images for the command-line table, written once.
void writeImages()
{
    // The initializer of a static runs once per process, so later calls cost nothing and do not
    // restore a changed file.
    static const bool written = [] {
        const scratchDir& d = scratch();
        d.write("good-named.bin", imagebuild::namedImage("kevro-a.345-67.X/"));
        d.write("bad-name.bin", imagebuild::namedImage("kevro-x.34-5.Y"));
        d.write("good-sectioned.bin", imagebuild::sectionedImage({{0x00010700, 1, bytes(100)}}));
        d.write("corrupt-sectioned.bin",
                imagebuild::sectionedImage({{0x00010700, 1, bytes(100)}, {0x0001F5F5, 1, bytes(40), true}}));
        imagebuild::fixedHeader wrongMagic;
        wrongMagic.magic = {1, 2, 3, 4};
        d.write("wrong-magic.bin", imagebuild::fixedHeaderImage(wrongMagic));
        d.write("short.bin", bytes(10));
        return true;
    }();
    (void)written;
}

// What the tool shows on a terminal: script(1) runs it on a
// pseudo-terminal, its stdout goes away.
std::string onTerminal(const std::string& environment, const std::string& arguments)
{
    // `arguments` is left unquoted so that it can hold several words. With standard output
    // discarded, only standard error reaches the terminal.
    const std::string inner = environment + " " + quoted(FWDESC_TOOL_PATH) + " " + arguments + " >/dev/null";
    const std::string command = "cd " + quoted(scratch().path("")) + " && timeout 60 script -qec " +
                                quoted(inner) + " /dev/null </dev/null";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return {};
    std::string screen;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        screen.append(buffer, got);
    pclose(pipe);
    return screen;
}

std::vector<std::string> manyCopies(const std::string& path, std::size_t count, std::vector<std::string> head)
{
    // The copies follow the head: two of `a` after --json give --json a a.
    head.insert(head.end(), count, path);
    return head;
}

runSetup outputTo(const std::string& output, const std::string& prefix)
{
    runSetup setup;
    setup.output = output;
    setup.prefix = prefix;
    return setup;
}

runSetup inputFrom(const std::string& input)
{
    runSetup setup;
    setup.input = input;
    return setup;
}

} // namespace fwdesc::test
