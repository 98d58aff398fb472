// The fwdesc tool, run as a user runs it: command lines and their exit
// status and output, JSON read back against the library's record, and the
// build -> describe round trip.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "build_command.h"
#include "describe.h"
#include "describe_command.h"
#include "output.h"
#include "paths.h"
#include "describing/json_line.h"
#include "test_support.h"

namespace fwdesc::test {
namespace {

using test::operator<<;

// The exit status is -1 when the shell could not be started or the status file is empty. `out` is
// what reached the test's pipe, so it stays empty when the run sends stdout elsewhere, and `err`
// is read from a file after the run.
struct toolRun {
    int exitStatus;
    std::string out;
    std::string err;
};

// Wraps the word in single quotes. A quote inside it closes the string, adds an escaped quote and
// opens the string again: `it's` becomes `'it'\''s'`. An empty word becomes `''`, so it still
// reaches the tool as an argument instead of vanishing.
std::string quoted(const std::string& word)
{
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A file that cannot be opened gives an empty string and no error. runTool relies on this when the
// shell never got as far as writing the status file.
std::string readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// How a run is set up around the tool: what its stdin is, where its
// stdout goes instead of the test (`>/dev/full`, `>&-`, `| head -1`), and
// what comes before it on the shell's line (`TERM=dumb`, `trap '' PIPE;`).
struct runSetup {
    // The default keeps the tool from reading the test program's own stdin. Set it to the empty
    // string when the prefix ends in a pipe, because a redirection on the tool itself would win
    // over the pipe.
    std::string input = "</dev/null";
    // Applied after the closing brace of the shell group, so it redirects the stdout of the group
    // and leaves the tool's stderr file and the status file alone.
    std::string output;
    // Placed directly before the group's opening brace. Text ending in `|` feeds the group's
    // stdin, and text ending in `;` runs first in the same shell, so that an exported variable or
    // a trap is inherited by the tool.
    std::string prefix;
};

// Runs the tool in the scratch directory, bounded in time so a tool that
// blocks fails the test instead of hanging it.
toolRun runTool(const std::vector<std::string>& args, const runSetup& setup = {})
{
    // Both files have one fixed name in the scratch directory, so two runs must not overlap there.
    // The command comes out as `cd 'scratch' && prefix { timeout 60 'tool' 'arg' 2>'err' input;
    // echo $? >'status'; } output`. When the limit is hit, the recorded status is that of
    // timeout(1), 124, which no test here expects.
    const std::string errPath = scratch().path("tool-stderr.txt");
    const std::string statusPath = scratch().path("tool-status.txt");
    // The tool's own status, also when its output goes down a pipe.
    std::string command = "cd " + quoted(scratch().path("")) + " && " + setup.prefix + " { timeout 60 " +
                          quoted(FWDESC_TOOL_PATH);
    // Arguments are quoted one by one, so names with spaces, newlines or bytes outside ASCII
    // arrive unchanged. Shell syntax belongs in the setup, which is pasted in unquoted.
    for (const auto& arg : args)
        command += " " + quoted(arg);
    // The status is written inside the braces because after `| head -n 1` the shell would report
    // the status of head. The tool's redirections stand inside as well, so that `>&-` on the group
    // closes stdout for the tool but does not disturb its stderr.
    command += " 2>" + quoted(errPath) + " " + setup.input + "; echo $? >" + quoted(statusPath) + "; } " +
               setup.output;
    std::FILE* pipe = popen(command.c_str(), "r");
    toolRun run{-1, {}, {}};
    if (pipe == nullptr)
        return run;
    char buffer[4096];
    std::size_t got;
    // Reads until end of file before pclose, since closing the pipe early would make the tool's
    // remaining writes fail. Appending by length keeps NUL bytes, which the test that builds an
    // image to stdout needs.
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.out.append(buffer, got);
    // Waits for the shell, after which the status file can be read. The value returned here is
    // dropped because it may belong to another command in the pipeline.
    pclose(pipe);
    const std::string status = readWhole(statusPath);
    // The file holds a line such as `16` with its newline, and stoi stops at the newline. An empty
    // text is caught first because stoi would throw on it.
    run.exitStatus = status.empty() ? -1 : std::stoi(status);
    // Removed so that a later run whose shell never reaches the `echo` yields -1 and not the
    // status left by this run.
    fs::remove(statusPath);
    run.err = readWhole(errPath);
    return run;
}

// Every JSON line the tests read is checked against the installed schema,
// by Debian's own interpreter (which has Debian's jsonschema module).
void expectMatchesSchema(const std::string& lines)
{
    // Counts the calls in this process, so that the batches go to json-lines-1.jsonl,
    // json-lines-2.jsonl and so on and do not overwrite one another.
    static int batch = 0;
    const std::string path = scratch().path("json-lines-" + std::to_string(++batch) + ".jsonl");
    {
        // The stream lives in its own block because its destructor flushes and closes the file.
        // Without that, the validator could read a file whose last lines are still in the buffer.
        std::ofstream out(path, std::ios::binary);
        out << lines;
    }
    // The validator's stderr is merged into the pipe, so a Python traceback also lands in the
    // report shown on failure.
    const std::string command = "/usr/bin/python3 " + quoted(FWDESC_VALIDATOR_PATH) + " " +
                                quoted(FWDESC_SCHEMA_PATH) + " " + quoted(path) + " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    // A fatal assertion returns from this function alone, and the calling test goes on. It is also
    // why the function returns void, as gtest requires of functions that use ASSERT macros.
    ASSERT_NE(pipe, nullptr);
    std::string report;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        report.append(buffer, got);
    // The report is complete at this point because the loop above ran to end of file. pclose gives
    // the wait status, which is 0 when the validator exited normally with 0.
    EXPECT_EQ(pclose(pipe), 0) << "JSON lines that do not match the schema:\n" << report << lines;
}

// Parses line by line and then checks the whole text in one validator run. A line that is not
// JSON, a blank one included, makes parse throw and fails the test. A schema mismatch is recorded
// as a failure, but the parsed lines are still returned.
std::vector<nlohmann::json> jsonLines(const std::string& out)
{
    std::vector<nlohmann::json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line));
    // Output without lines is legitimate, for example in quiet mode, so it is not handed to the
    // validator.
    if (!lines.empty())
        expectMatchesSchema(out);
    return lines;
}

// Images for the command-line table, written once.
void writeImages()
{
    // The initializer of a static local runs once per process, so tests can call this freely and
    // in whatever order they are run. Tests must therefore leave these files unchanged, because a
    // later call does not write them again.
    static const bool written = [] {
        const scratchDir& d = scratch();
        d.write("good-named.bin", imagebuild::namedImage("kevro-a.345-67.X/"));
        d.write("bad-name.bin", imagebuild::namedImage("kevro-x.34-5.Y"));
        d.write("good-sectioned.bin", imagebuild::sectionedImage({{0x00010700, 1, bytes(100)}}));
        // The fourth value of a section, true here, asks for a wrong checksum. The first section
        // stays good, so the failure lies past the start of the image.
        d.write("corrupt-sectioned.bin",
                imagebuild::sectionedImage({{0x00010700, 1, bytes(100)}, {0x0001F5F5, 1, bytes(40), true}}));
        imagebuild::fixedHeader wrongMagic;
        wrongMagic.magic = {1, 2, 3, 4};
        d.write("wrong-magic.bin", imagebuild::fixedHeaderImage(wrongMagic));
        // Ten bytes are below the 64 that the build commands name as the minimum, so this file
        // stands for one that is too short to be judged.
        d.write("short.bin", bytes(10));
        return true;
    }();
    (void)written;
}

// One row of the table below. The two expected texts are searched for as substrings, so a row pins
// down the telling part of a message and leaves the rest free.
struct commandCase {
    const char* label;
    std::vector<std::string> args;
    int exitStatus;
    std::string inOut; // expected in stdout (empty: not checked)
    std::string inErr; // expected in stderr (empty: not checked)
};

class CommandLine : public ::testing::TestWithParam<commandCase> {};

// Runs one row and compares the status and both streams. A row with status 64 gets further checks
// on the shape of its message, so a new usage error in the table is held to them without being
// asked.
TEST_P(CommandLine, GivesItsExitStatusAndOutput)
{
    writeImages();
    const commandCase& c = GetParam();
    const toolRun run = runTool(c.args);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.out << run.err;
    // Searching for an empty string finds it at position 0, so a row with an empty expectation
    // passes here without a special case.
    EXPECT_NE(run.out.find(c.inOut), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(c.inErr), std::string::npos) << run.err;
    // Looking with rfind from position 0 can match at the very start alone, which makes it a
    // prefix test. So a usage message has to begin with `fwdesc: `, even when the expected words
    // follow later.
    if (c.exitStatus == 64) {
        // A usage error says whose it is and where to look.
        EXPECT_EQ(run.err.rfind("fwdesc: ", 0), 0u) << run.err;
        const std::string pointer = "--help' for more information.\n";
        // The length is compared first because the subtraction is unsigned. For a message shorter
        // than the pointer text it would wrap to a huge position, and compare would throw
        // out_of_range.
        EXPECT_TRUE(run.err.size() >= pointer.size() &&
                    run.err.compare(run.err.size() - pointer.size(), pointer.size(), pointer) == 0)
            << run.err;
    }
}

// Columns are label, arguments, status, text in stdout and text in stderr. File problems add up as
// bits: a corrupt image and one of bad format give 8 | 1 = 9, while a file that cannot be read
// counts 16. Status 64 is for wrong usage and 66 for a list or manifest that cannot be read. gtest
// needs case names that are unique and made of letters, digits and underscores, so labels keep to
// that.
INSTANTIATE_TEST_SUITE_P(
    Commands, CommandLine,
    ::testing::Values(
        commandCase{"version", {"--version"}, 0, "fwdesc " FWDESC_VERSION, ""},
        commandCase{"help", {"--help"}, 0, "describe", ""},
        commandCase{"help_has_the_default_form", {"--help"}, 0, "fwdesc PATH... is fwdesc describe", ""},
        commandCase{"help_has_describe_options", {"--help"}, 0, "--files-from", ""},
        commandCase{"help_has_exit_codes", {"--help"}, 0, "74 standard output cannot be written", ""},
        commandCase{"no_arguments_shows_every_command", {}, 64, "", "fwdesc build sectioned"},
        commandCase{"no_arguments_shows_check", {}, 64, "", "fwdesc check"},
        commandCase{"describe_without_paths", {"describe"}, 64, "", "no files given"},
        commandCase{"unknown_option", {"--bogus", "good-named.bin"}, 64, "", "--bogus"},
        commandCase{"unknown_option_alone", {"--bogus"}, 64, "", "--bogus"},
        commandCase{"bad_jobs", {"-j", "0", "good-named.bin"}, 64, "", ""},
        commandCase{"bad_progress", {"--progress=sometimes", "good-named.bin"}, 64, "", "--progress"},
        commandCase{"quiet_and_status", {"-q", "--status", "good-named.bin"}, 64, "", "excludes"},
        commandCase{"good_named", {"good-named.bin"}, 0, "verdict      ok", ""},
        commandCase{"describe_word", {"describe", "good-sectioned.bin"}, 0, "Vantrell KZ", ""},
        commandCase{"bits_combine", {"good-named.bin", "corrupt-sectioned.bin", "wrong-magic.bin"},
                    fwStatusCorrupt | fwStatusBadFormat, "bad format", ""},
        commandCase{"missing_file", {"good-named.bin", "no-such.bin"}, 16, "cannot be read: missing",
                    "no-such.bin: missing"},
        commandCase{"too_short", {"short.bin"}, 16, "too short", "short.bin: too short"},
        commandCase{"name_without_version", {"bad-name.bin"}, 16, "kind         named", "no version"},
        commandCase{"directory_without_r", {"."}, 16, "not a regular file", ""},
        commandCase{"list_missing", {"--files-from", "no-such-list"}, 66, "", "cannot read list no-such-list"},
        commandCase{"stdin_twice", {"--files-from", "-", "-"}, 64, "", "both"},
        commandCase{"manifest_missing", {"check", "no-such.jsonl"}, 66, "", "cannot read manifest"},
        commandCase{"unknown_section_type", {"build", "sectioned", "-s", "Nope", "-o", "x.bin"}, 64, "",
                    "unknown section type"},
        commandCase{"body_twice", {"build", "fixed", "--body-size", "1", "--body", "f", "-o", "x.bin"}, 64,
                    "", ""},
        commandCase{"build_without_output", {"build", "named", "kevro-a.1"}, 64, "", "build named --help"},
        commandCase{"build_into_missing_dir", {"build", "named", "kevro-a.1", "-o", "no/such/dir/x"}, 1,
                    "", "cannot create"},
        commandCase{"named_rules", {"build", "named", "--help"}, 0, "kevro-abc-de.346-21.TUV9/", ""},
        commandCase{"corrupt_section_zero",
                    {"build", "sectioned", "-s", "RTOS:1:100", "--corrupt-section", "0", "-o", "x.bin"}, 64,
                    "", "counted from 1"},
        commandCase{"corrupt_section_past_end",
                    {"build", "sectioned", "-s", "RTOS:1:100", "--corrupt-section", "2", "-o", "x.bin"}, 64,
                    "", "has 1 sections"},
        commandCase{"product_code_of_five", {"build", "fixed", "--product-code", "VANLX", "-o", "x.bin"}, 64,
                    "", "four characters"},
        commandCase{"product_code_of_three", {"build", "fixed", "--product-code", "VAN", "-o", "x.bin"}, 64,
                    "", "four characters"},
        commandCase{"sectioned_too_short", {"build", "sectioned", "-s", "Boot", "-o", "x.bin"}, 64, "",
                    "shorter than the 64"},
        commandCase{"named_too_short", {"build", "named", "kevro-a.345-67.X/", "--size", "10", "-o", "x.bin"},
                    64, "", "shorter than the 64"}),
    caseLabel{});

// Reading each JSON line back gives the library's record field by field.
TEST(ToolJson, MatchesTheLibraryRecord)
{
    writeImages();
    const std::vector<std::string> files = {"good-named.bin", "good-sectioned.bin",
                                            "corrupt-sectioned.bin", "wrong-magic.bin", "short.bin"};
    // The tool prints its lines in argument order, which lets line i be compared with file i
    // below.
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), files.begin(), files.end());
    const toolRun run = runTool(args);
    const auto lines = jsonLines(run.out);
    // Fatal, because the loop and the checks after it index into the lines.
    ASSERT_EQ(lines.size(), files.size()) << run.out;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // A fresh zeroed record in each round keeps values of the previous file from showing up
        // when a file cannot be read and leaves fields unset.
        fwHdr record{};
        // The library runs in the test process, whose working directory is not the scratch
        // directory, so it gets the full path. The tool was started in the scratch directory and
        // reports the relative name it was given.
        const describeOutcome outcome = describeImageFile(scratch().path(files[i]).c_str(), &record);
        const int status = outcome.status;
        const imageKind kind = outcome.kind;
        const nlohmann::json& j = lines[i];
        SCOPED_TRACE(files[i]);
        EXPECT_EQ(j["path"], files[i]);
        EXPECT_EQ(j["status"], status);
        EXPECT_EQ(j["kind"], imageKindName(kind));
        EXPECT_EQ(j["imageType"], record.imageType);
        EXPECT_EQ(j["productCode"], record.productCode);
        EXPECT_EQ(j["imageChecksum"], record.imageChecksum);
        EXPECT_EQ(j["vendor"], fieldText(record.vendor));
        EXPECT_EQ(j["product"], fieldText(record.product));
        EXPECT_EQ(j["description"], fieldText(record.description));
        EXPECT_EQ(j["versionLong"], fieldText(record.versionLong));
        // The error field has to be absent, and not merely empty, for a file that could be read.
        // Of the five files, short.bin is the one that has it.
        EXPECT_EQ(j.contains("error"), status == fwStatusFailed);
        // The short version is compared for the other kinds and left out for sectioned images.
        if (kind != imageKind::sectioned) {
            EXPECT_EQ(j["versionShort"], fieldText(record.versionShort));
        }
    }
    // Verdicts are arrays even with a single word, because several can apply at once. Index 2 is
    // corrupt-sectioned.bin and index 4 is short.bin.
    EXPECT_EQ(lines[2]["verdict"], nlohmann::json({"corrupt"}));
    EXPECT_EQ(lines[4]["verdict"], nlohmann::json({"cannot be read"}));
}

TEST(ToolJson, BytesThatAreNotPrintableAreEscaped)
{
    imagebuild::fixedHeader h;
    // Covers three cases in one field: two bytes above ASCII, a control byte and a backslash. The
    // space after `\xA9` also ends that hex escape in the C++ source.
    h.vendor = "caf\xC3\xA9 \x01\\";
    scratch().write("escape.bin", imagebuild::fixedHeaderImage(h));
    const toolRun run = runTool({"--json", "escape.bin"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // Plain ASCII on the wire, and the escapes read back as text.
    for (char c : run.out)
        EXPECT_LT(static_cast<unsigned char>(c), 0x80);
    // Bytes outside printable ASCII become `\xNN` and a backslash is doubled, so a literal `\x01`
    // in a field cannot be confused with an escaped byte. The doubled backslashes in this string
    // are C++ quoting: after parsing, the value reads `caf\xC3\xA9 \x01\\`.
    EXPECT_EQ(jsonLines(run.out).at(0)["vendor"], "caf\\xC3\\xA9 \\x01\\\\");
    const toolRun text = runTool({"escape.bin"});
    EXPECT_NE(text.out.find("caf\\xC3\\xA9 \\x01\\\\"), std::string::npos) << text.out;
}

// `status` is the value in the JSON line and not the exit status. They differ for an image that
// cannot be read, where the line says -1 and the tool exits with 16.
struct roundTripCase {
    const char* label;
    std::vector<std::string> buildArgs;
    int status;
    std::vector<std::string> verdict;
};

class BuildRoundTrip : public ::testing::TestWithParam<roundTripCase> {
protected:
    // Runs once before the cases. The rows name this file as `@round-body.bin` in a section and as
    // the argument of `--body`, and both are relative to the scratch directory.
    static void SetUpTestSuite() { scratch().write("round-body.bin", imagebuild::patternBytes(333)); }
};

// What build writes, describe judges as exactly that.
TEST_P(BuildRoundTrip, DescribesTheImageAsBuilt)
{
    const roundTripCase& c = GetParam();
    std::vector<std::string> args = {"build"};
    args.insert(args.end(), c.buildArgs.begin(), c.buildArgs.end());
    // Every case writes the same output name, so each image replaces the one before it.
    args.insert(args.end(), {"-o", "round-trip.bin"});
    const toolRun built = runTool(args);
    // Fatal, because after a failed build the image of an earlier case could still be there and
    // would be described in its place.
    ASSERT_EQ(built.exitStatus, 0) << built.err;
    const toolRun described = runTool({"--json", "round-trip.bin"});
    const auto lines = jsonLines(described.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["status"], c.status);
    EXPECT_EQ(lines[0]["verdict"], nlohmann::json(c.verdict));
    // A process cannot exit with -1, so the failed status is expected as 16. The other values pass
    // through as they are, for example 10 for 2 (wrong product) plus 8 (corrupt).
    EXPECT_EQ(described.exitStatus, c.status == fwStatusFailed ? 16 : c.status);
}

// Status bits are 1 for bad format, 2 for wrong product and 8 for corrupt. The row with three
// faults expects 1 + 2 = 3: `--unbalanced` gives 8 on its own but adds nothing next to a wrong
// magic. Some rows build without complaint and still describe as a failure, such as a name without
// a version, or a short image that the builder accepts because of `--allow-short`.
INSTANTIATE_TEST_SUITE_P(
    Kinds, BuildRoundTrip,
    ::testing::Values(
        roundTripCase{"named", {"named", "kevro-abc.123-4.X/"}, 0, {"ok"}},
        roundTripCase{"named_large", {"named", "KEVRO-z.123-4", "--size", "5000"}, 0, {"ok"}},
        roundTripCase{"named_no_version", {"named", "kevro-x.12"}, -1, {"cannot be read"}},
        roundTripCase{"sectioned", {"sectioned", "-s", "RTOS:1:100", "-s", "File System:2:@round-body.bin"},
                      0, {"ok"}},
        roundTripCase{"sectioned_boot", {"sectioned", "-s", "boot::0", "-s", "SystemOS:0x10:70"}, 0, {"ok"}},
        roundTripCase{"sectioned_by_number", {"sectioned", "-s", "0x0001F4F4:1:64"}, 0, {"ok"}},
        roundTripCase{"sectioned_wrong_product", {"sectioned", "-s", "RTOS:1:100", "--wrong-product"}, 10,
                      {"wrong product", "corrupt"}},
        roundTripCase{"sectioned_corrupt",
                      {"sectioned", "-s", "RTOS:1:100", "-s", "RTOS:1:5", "--corrupt-section", "2"}, 8,
                      {"corrupt"}},
        roundTripCase{"fixed", {"fixed", "--product-code", "VIPE", "--version", "3.0", "--body-size", "777"},
                      0, {"ok"}},
        roundTripCase{"fixed_body_file", {"fixed", "--body", "round-body.bin"}, 0, {"ok"}},
        roundTripCase{"fixed_wrong_magic", {"fixed", "--wrong-magic"}, 1, {"bad format"}},
        roundTripCase{"fixed_wrong_product", {"fixed", "--wrong-product"}, 2, {"wrong product"}},
        roundTripCase{"fixed_both", {"fixed", "--wrong-magic", "--wrong-product", "--unbalanced"}, 3,
                      {"bad format", "wrong product"}},
        roundTripCase{"fixed_unbalanced", {"fixed", "--unbalanced", "--body-size", "5000"}, 8,
                      {"corrupt"}},
        roundTripCase{"fixed_any_four_characters", {"fixed", "--product-code", "XXXX"}, 2, {"wrong product"}},
        roundTripCase{"sectioned_short_allowed", {"sectioned", "-s", "Boot", "--allow-short"}, -1,
                      {"cannot be read"}},
        roundTripCase{"named_short_allowed", {"named", "kevro-a.345-67.X/", "--size", "1", "--allow-short"}, -1,
                      {"cannot be read"}}),
    caseLabel{});

TEST(ToolSections, NamesTheFailingSectionAndItsOffset)
{
    // Four sections with the third one damaged. The good fourth one is there to show that nothing
    // after the damage is reported.
    scratch().write("sections.bin", imagebuild::sectionedImage({{0x00010700, 1, bytes(100)},
                                                                {0x0001F5F5, 2, bytes(20)},
                                                                {0x0001F6F6, 3, bytes(8), true},
                                                                {0x0001F6F6, 4, bytes(8)}}));
    const toolRun run = runTool({"--json", "--sections", "sections.bin"});
    EXPECT_EQ(run.exitStatus, 8);
    const nlohmann::json j = jsonLines(run.out).at(0);
    ASSERT_EQ(j["sections"].size(), 3u); // the walk stops at the bad one
    EXPECT_EQ(j["sections"][1]["typeName"], "File System");
    // Each section has a 16-byte header before its body, so the third one starts at (16 + 100) +
    // (16 + 20) = 152.
    EXPECT_EQ(j["sections"][2]["offset"], 152);
    EXPECT_EQ(j["sections"][2]["verdict"], "checksum mismatch");
    EXPECT_NE(j["sections"][2]["storedChecksum"], j["sections"][2]["computedChecksum"]);
    // The stop object repeats the place and the reason of the last section listed, so a reader can
    // find the failure without going through the array.
    EXPECT_EQ(j["stop"]["offset"], 152);
    EXPECT_EQ(j["stop"]["reason"], "checksum mismatch");

    const toolRun text = runTool({"--sections", "sections.bin"});
    EXPECT_NE(text.out.find("offset 152: checksum mismatch"), std::string::npos) << text.out;
}

TEST(ToolSections, GivesTheWordSumOfAFixedHeaderImage)
{
    // With balancing turned off, the image's words no longer add up to what a good image needs.
    // The reported sum is then the value under test, and here it is 1.
    imagebuild::fixedHeader h;
    h.balanceSum = false;
    scratch().write("sum.bin", imagebuild::fixedHeaderImage(h, bytes(10)));
    const nlohmann::json j = jsonLines(runTool({"--json", "--sections", "sum.bin"}).out).at(0);
    EXPECT_EQ(j["wordSum"], 1);
}

TEST(ToolPaths, FifoAndDirectoryAreReportedWithoutBlocking)
{
    const std::string fifo = scratch().path("a-fifo");
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here. A tool
    // that simply opened it would run into the time limit and end with 124 instead of 16.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(scratch().path("a-dir"));
    const toolRun run = runTool({"--json", "a-fifo", "a-dir"});
    EXPECT_EQ(run.exitStatus, 16);
    const auto lines = jsonLines(run.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["error"], "not a regular file");
    EXPECT_EQ(lines[1]["error"], "not a regular file: directory");
    // mkfifo fails on a name that exists, so the test can be repeated in the same scratch
    // directory only when the FIFO is gone.
    fs::remove(fifo);
}

TEST(ToolPaths, RecursionSortsByNameAndSkipsLinksUnlessAsked)
{
    const fs::path tree = scratch().path("tree");
    fs::create_directories(tree / "sub");
    // b.bin is created before a.bin, so a listing in creation order would not match the expected
    // one.
    imagebuild::writeFile((tree / "b.bin").string(), imagebuild::namedImage("kevro-a.12x-3"));
    imagebuild::writeFile((tree / "a.bin").string(), imagebuild::namedImage("kevro-a.12x-3"));
    imagebuild::writeFile((tree / "sub" / "c.bin").string(), imagebuild::namedImage("kevro-a.12x-3"));
    // The target of a symbolic link is taken relative to the directory of the link. This one
    // therefore points at tree/a.bin, and the one in `sub` points back at `tree`, which contains
    // it.
    fs::create_symlink("a.bin", tree / "link.bin");
    fs::create_directory_symlink("..", tree / "sub" / "loop");

    auto paths = [](const toolRun& run) {
        std::vector<std::string> out;
        for (const auto& j : jsonLines(run.out))
            out.push_back(j["path"]);
        return out;
    };
    // Skipped links are not failures. The run ends with 0 even though following one of them would
    // lead back into the tree.
    const toolRun plain = runTool({"--json", "-r", "tree"});
    EXPECT_EQ(plain.exitStatus, 0) << plain.err;
    EXPECT_EQ(paths(plain), (std::vector<std::string>{"tree/a.bin", "tree/b.bin", "tree/sub/c.bin"}));

    // With `-L` the file link is described under its own name. The directory link is not entered:
    // it becomes an entry of its own with an error, and that accounts for the 16. Three jobs must
    // not change the order.
    const toolRun followed = runTool({"--json", "-r", "-L", "-j", "3", "tree"});
    EXPECT_EQ(followed.exitStatus, 16);
    EXPECT_EQ(paths(followed), (std::vector<std::string>{"tree/a.bin", "tree/b.bin", "tree/link.bin",
                                                         "tree/sub/c.bin", "tree/sub/loop"}));
    EXPECT_NE(followed.err.find("directory loop"), std::string::npos);
}

// A tree with everything that can go wrong finishes and reports each entry.
TEST(ToolPaths, HostileTreeIsDescribedToTheEnd)
{
    const fs::path tree = scratch().path("hostile");
    fs::create_directories(tree / "locked-dir");
    imagebuild::writeFile((tree / "good.bin").string(), imagebuild::namedImage("kevro-a.12x-3"));
    imagebuild::writeFile((tree / "locked.bin").string(), imagebuild::namedImage("kevro-a.12x-3"));
    // Taking away the permissions does not stop root, so what is expected of these two entries
    // depends on the user running the test.
    fs::permissions(tree / "locked.bin", fs::perms::none);
    fs::permissions(tree / "locked-dir", fs::perms::none);
    ASSERT_EQ(mkfifo((tree / "pipe").c_str(), 0600), 0);
    // A link that names itself can never be resolved, while the next one resolves to a name that
    // does not exist. The two must be told apart in the error text.
    fs::create_symlink("self-loop", tree / "self-loop");
    fs::create_symlink("gone.bin", tree / "dangling");
    // Two hundred more files keep the run busy while the other thread removes the last of them,
    // z199.bin.
    for (int i = 0; i < 200; ++i)
        imagebuild::writeFile((tree / ("z" + std::to_string(i) + ".bin")).string(),
                              imagebuild::namedImage("kevro-a.12x-3"));
    // One file disappears while the tool runs (or before it looks at it).
    std::thread remover([&] { fs::remove(tree / "z199.bin"); });
    const toolRun run = runTool({"--json", "-r", "-L", "-j", "4", "hostile"});
    // Joined before anything else can end the test, because destroying a thread that is still
    // joinable terminates the program.
    remover.join();
    fs::permissions(tree / "locked-dir", fs::perms::owner_all); // so the scratch dir can go

    const bool root = geteuid() == 0;
    EXPECT_EQ(run.exitStatus, 16) << run.err;
    std::map<std::string, std::string> errors;
    // Collects path and error, with an empty string for an entry that has none. Keying by path
    // makes the checks independent of the order of the lines.
    for (const auto& j : jsonLines(run.out))
        errors[j["path"]] = j.value("error", "");
    EXPECT_EQ(errors["hostile/good.bin"], "");
    EXPECT_EQ(errors["hostile/pipe"], "not a regular file");
    EXPECT_EQ(errors["hostile/self-loop"], "symbolic link loop");
    EXPECT_EQ(errors["hostile/dangling"], "missing");
    if (!root) {
        EXPECT_EQ(errors["hostile/locked.bin"], "permission denied");
        EXPECT_EQ(errors["hostile/locked-dir"], "permission denied");
    }
    // Three outcomes are allowed for the removed file: it was gone before the listing and has no
    // line, it was described in time, or it was listed and then found missing. Presence is asked
    // with count because operator[] would insert an empty entry.
    if (errors.count("hostile/z199.bin") != 0) {
        EXPECT_TRUE(errors["hostile/z199.bin"] == "" || errors["hostile/z199.bin"] == "missing");
    }
    // Its neighbour was not removed, so it must have a line whatever happened to z199.bin.
    EXPECT_EQ(errors.count("hostile/z198.bin"), 1u);
}

// What the tool shows on a terminal: script(1) runs it on a
// pseudo-terminal, its stdout goes away.
std::string onTerminal(const std::string& environment, const std::string& arguments)
{
    // The tool's stdout is thrown away inside the pseudo-terminal, so what is captured is what it
    // writes to stderr. The arguments are pasted unquoted and may hold several words. The tool's
    // path is quoted here and the whole line once more below, which gives quotes within quotes.
    const std::string inner = environment + " " + quoted(FWDESC_TOOL_PATH) + " " + arguments + " >/dev/null";
    // script(1) gets the line as one argument and writes its transcript to /dev/null. Its own
    // stdout, which shows what appeared on the terminal, is what the pipe carries.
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

// By default only a terminal that is not dumb gets the progress line;
// --progress says always or never.
TEST(ToolProgress, ShownOnATerminalOrWhenAsked)
{
    const fs::path tree = scratch().path("progress");
    fs::create_directories(tree);
    for (int i = 0; i < 250; ++i)
        imagebuild::writeFile((tree / (std::to_string(i) + ".bin")).string(), imagebuild::namedImage("kevro-a.123-4"));
    // runTool sends stderr to a file, so this run has no terminal and must stay without progress
    // text. The next run has the same setup and differs in the option alone, which shows that
    // `always` overrides the check for a terminal.
    const toolRun piped = runTool({"-r", "progress"});
    EXPECT_EQ(piped.exitStatus, 0);
    EXPECT_EQ(piped.err.find("files described"), std::string::npos);
    const toolRun always = runTool({"--progress=always", "-r", "progress"});
    EXPECT_NE(always.err.find("250/250 files described"), std::string::npos) << always.err;

    // Checked after the two runs that need no terminal, so these are tested even where script(1)
    // is not installed.
    if (std::system("command -v script >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no script(1) to give the tool a terminal";
    const std::string shown = "250/250 files described";
    EXPECT_NE(onTerminal("TERM=xterm", "-r progress").find(shown), std::string::npos);
    // The three runs from here each take away one condition: a capable terminal, the permission to
    // show progress, and output in general, since `--status` silences the line even on a good
    // terminal.
    EXPECT_EQ(onTerminal("TERM=dumb", "-r progress").find("files described"), std::string::npos);
    EXPECT_EQ(onTerminal("TERM=xterm", "--progress=never -r progress").find("files described"), std::string::npos);
    EXPECT_EQ(onTerminal("TERM=xterm", "--status -r progress").find("files described"), std::string::npos);
}

TEST(ToolPaths, ParallelOutputKeepsTheArgumentOrder)
{
    std::vector<std::string> args = {"--json", "-j", "8"};
    for (int i = 0; i < 64; ++i) {
        // The first file has the largest body, 63 * 4096 = 258048 bytes, and the last has none.
        // With eight jobs the later files tend to be done first, so output in order of completion
        // would show up as a wrong order.
        const std::string name = "many-" + std::to_string(i) + ".bin";
        // Sizes vary so that files finish out of order.
        scratch().write(name, imagebuild::fixedHeaderImage({}, bytes(static_cast<std::size_t>((63 - i) * 4096))));
        args.push_back(name);
    }
    const auto lines = jsonLines(runTool(args).out);
    ASSERT_EQ(lines.size(), 64u);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(lines[static_cast<std::size_t>(i)]["path"], "many-" + std::to_string(i) + ".bin");
}

// Many directories, names whose order is not the order they were made
// in, sizes that make files finish out of order, a link loop and a skipped
// link: every -j gives the same lines, in name order, directory by directory.
TEST(ToolPaths, ManyDirectoriesKeepTheirOrderWithAnyJobs)
{
    const fs::path tree = scratch().path("many-dirs");
    std::vector<std::string> expected;
    // Directories and files are created from the highest number down, and even and odd numbers get
    // different letters, so neither creation order nor numeric order equals name order.
    for (int d = 29; d >= 0; --d) {
        const std::string dir = "dir-" + std::string(d % 2 ? "b" : "a") + std::to_string(d);
        fs::create_directories(tree / dir);
        for (int f = 11; f >= 0; --f) {
            const std::string name = "f" + std::to_string(f) + ".bin";
            // The body is between 0 and 6 blocks of 4096 bytes. For d = 29 and f = 11 the product
            // is 319, and 319 % 7 = 4, so the file gets 16384 bytes.
            imagebuild::writeFile((tree / dir / name).string(),
                                  imagebuild::fixedHeaderImage({}, bytes(static_cast<std::size_t>(f * d % 7) * 4096)));
        }
    }
    // This link leads from dir-a0 back to many-dirs, a directory the walk is already in. The other
    // one points at a regular file beside it and is harmless to follow.
    fs::create_directory_symlink("..", tree / "dir-a0" / "up");
    fs::create_symlink("f0.bin", tree / "dir-a2" / "again.bin");
    // Name order: dir-a0 < dir-a10 < dir-a12 < ... < dir-b1 < dir-b11 < ...;
    // in each, f0 < f1 < f10 < f11 < f2 < ... (links where their names fall).
    std::vector<std::string> dirs;
    for (int d = 0; d < 30; ++d)
        dirs.push_back("dir-" + std::string(d % 2 ? "b" : "a") + std::to_string(d));
    // The expectation is built apart from the tool, by sorting plain strings. Byte order puts
    // dir-a10 before dir-a2, and numeric order would not.
    std::sort(dirs.begin(), dirs.end());
    for (const std::string& dir : dirs) {
        std::vector<std::string> names;
        for (int f = 0; f < 12; ++f)
            names.push_back("f" + std::to_string(f) + ".bin");
        // The links join the names before the sort, so they fall into place: `up` after the f
        // names and `again.bin` before them.
        if (dir == "dir-a0")
            names.push_back("up");
        if (dir == "dir-a2")
            names.push_back("again.bin");
        std::sort(names.begin(), names.end());
        for (const std::string& name : names)
            expected.push_back("many-dirs/" + dir + "/" + name);
    }
    std::vector<std::string> skippingLinks;
    // Filtering by substring works because no other path here contains `/up` or `again`. It takes
    // 2 entries from the 362, which leaves the 30 * 12 = 360 regular files.
    for (const std::string& path : expected)
        if (path.find("/up") == std::string::npos && path.find("again") == std::string::npos)
            skippingLinks.push_back(path);

    const auto paths = [](const toolRun& run) {
        std::vector<std::string> out;
        for (const auto& j : jsonLines(run.out))
            out.push_back(j["path"]);
        return out;
    };
    const toolRun plain = runTool({"--json", "-r", "-j", "8", "many-dirs"});
    EXPECT_EQ(plain.exitStatus, 0) << plain.err;
    EXPECT_EQ(paths(plain), skippingLinks);
    // Holds the raw output of the previous job count, so that the runs are compared byte for byte
    // and not just by path. It is empty in the first round, where there is nothing to compare
    // with.
    std::string previous;
    for (const char* jobs : {"1", "3", "16"}) {
        SCOPED_TRACE(jobs);
        const toolRun followed = runTool({"--json", "-r", "-L", "-j", jobs, "many-dirs"});
        // The loop is what makes this 16, because the images themselves are good and the link to a
        // file is described like the file.
        EXPECT_EQ(followed.exitStatus, 16) << followed.err;
        EXPECT_EQ(paths(followed), expected);
        if (!previous.empty()) {
            EXPECT_EQ(followed.out, previous);
        }
        previous = followed.out;
        EXPECT_NE(followed.err.find("many-dirs/dir-a0/up: directory loop"), std::string::npos) << followed.err;
    }
}

// The walk lists a directory only when it reaches it: what it holds is
// the rest of the listings of the directories it is in, not the tree.
TEST(ToolPaths, WalkHoldsOnlyTheListingsOnItsWay)
{
    const fs::path tree = scratch().path("wide-tree");
    const int directories = 40;
    const int files = 25;
    for (int d = 0; d < directories; ++d) {
        fs::create_directories(tree / ("d" + std::to_string(d)));
        for (int f = 0; f < files; ++f)
            imagebuild::writeFile((tree / ("d" + std::to_string(d)) / ("f" + std::to_string(f))).string(), bytes(4));
    }
    // A deeper branch below one of the directories makes the walk hold several listings at the
    // same time.
    fs::create_directories(tree / "d7" / "deeper" / "below");
    imagebuild::writeFile((tree / "d7" / "deeper" / "below" / "last").string(), bytes(4));

    tool::pathWalker walker({true, false});
    walker.start(tree.string());
    std::size_t seen = 0;
    std::size_t mostHeld = 0;
    // The walker hands out one entry per call and returns false at the end. The number held is
    // read after each step, so the highest value over the whole walk is known.
    for (tool::pathEntry entry; walker.next(&entry);) {
        EXPECT_EQ(entry.error, "") << entry.path;
        ++seen;
        mostHeld = std::max(mostHeld, walker.listedEntries());
    }
    // 40 directories with 25 files each and the one file at the bottom of d7 make 1001 entries.
    // Directories themselves are not handed out.
    EXPECT_EQ(seen, static_cast<std::size_t>(directories * files + 1));
    // The root's listing, one directory's, and the two single-entry ones below d7.
    EXPECT_LE(mostHeld, static_cast<std::size_t>(directories + files + 2));
    // A finished walk has given up all its listings, so nothing is held on to while the walker
    // still exists.
    EXPECT_EQ(walker.listedEntries(), 0u);
}

// ---- Output that cannot be written -------------------------------------------

struct outputFailureCase {
    const char* label;
    std::vector<std::string> args;
    runSetup setup;
    std::string inErr;
};

class OutputFailure : public ::testing::TestWithParam<outputFailureCase> {};

// Output that did not arrive is never a success: status 74 and the reason.
TEST_P(OutputFailure, EndsWithWriteErrorAndStatus74)
{
    // The images are made here and not in the table, because the rows are just command lines. The
    // message has to stand at the start of stderr, so no other complaint may come before it.
    writeImages();
    const outputFailureCase& c = GetParam();
    const toolRun run = runTool(c.args, c.setup);
    EXPECT_EQ(run.exitStatus, 74) << run.err;
    EXPECT_EQ(run.err.rfind("fwdesc: write error: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.inErr), std::string::npos) << run.err;
}

// Takes the head by value, extends that copy and returns it. With a head of `--json` and a count
// of 400 the result has 401 arguments, enough to keep the tool writing after the first line.
std::vector<std::string> manyCopies(const std::string& path, std::size_t count, std::vector<std::string> head)
{
    head.insert(head.end(), count, path);
    return head;
}

// Leaves stdin at its default, /dev/null. A caller whose prefix ends in a pipe has to clear the
// input as well.
runSetup outputTo(const std::string& output, const std::string& prefix = "")
{
    runSetup setup;
    setup.output = output;
    setup.prefix = prefix;
    return setup;
}

// Writing to /dev/full fails with no space left, and `>&-` starts the tool without a stdout, so
// writing gives a bad descriptor. The ignored SIGPIPE in one row is inherited by the tool: a write
// to the closed pipe then returns an error that can be reported, where the default action would
// kill it.
INSTANTIATE_TEST_SUITE_P(
    Outputs, OutputFailure,
    ::testing::Values(
        outputFailureCase{"full_disk", {"good-named.bin"}, outputTo(">/dev/full"), "No space left on device"},
        outputFailureCase{"full_disk_many_json", manyCopies("good-named.bin", 400, {"--json"}),
                          outputTo(">/dev/full"), "No space left on device"},
        outputFailureCase{"closed_stdout", {"good-named.bin"}, outputTo(">&-"), "Bad file descriptor"},
        // The spool file must not take the closed stdout's number.
        outputFailureCase{"closed_stdout_stdin_spooled", {"-"},
                          [] {
                              // With stdout closed, number 1 is the lowest free descriptor, and
                              // the next file opened would get it. The output would then go into
                              // the spool file and seem to succeed. The input is cleared so that
                              // the tool reads the pipe from cat.
                              runSetup setup = outputTo(">&-", "cat good-named.bin |");
                              setup.input = "";
                              return setup;
                          }(),
                          "Bad file descriptor"},
        outputFailureCase{"pipe_closed_sigpipe_ignored", manyCopies("good-named.bin", 400, {"--json"}),
                          outputTo("| head -c 1 >/dev/null", "trap '' PIPE;"), "Broken pipe"},
        outputFailureCase{"build_to_full_stdout", {"build", "named", "kevro-a.345-67.X/", "-o", "-"},
                          outputTo(">/dev/full"), "No space left on device"},
        outputFailureCase{"help_to_full_disk", {"--help"}, outputTo(">/dev/full"), "No space left"},
        outputFailureCase{"version_to_closed_stdout", {"--version"}, outputTo(">&-"), "write error"}),
    caseLabel{});

TEST(ToolOutput, ReaderGoneUnderDefaultSigpipeIsQuiet)
{
    writeImages();
    // The default action of SIGPIPE ends the tool without a word once head has gone. The exit
    // status is not compared here, just that one complete line came through and stderr is empty.
    const toolRun run = runTool(manyCopies("good-named.bin", 400, {"--json"}), outputTo("| head -n 1"));
    EXPECT_EQ(jsonLines(run.out).size(), 1u);
    EXPECT_EQ(run.err, "");
}

TEST(ToolOutput, CheckReportsAFailedWrite)
{
    writeImages();
    scratch().write("write-check.jsonl", bytes());
    const toolRun described = runTool({"--json", "good-named.bin"});
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // manifest before the next run reads it. The output is valid, so the failure below can come
    // from writing alone.
    std::ofstream(scratch().path("write-check.jsonl")) << described.out;
    const toolRun run = runTool({"check", "write-check.jsonl"}, outputTo(">/dev/full"));
    EXPECT_EQ(run.exitStatus, 74) << run.err;
}

TEST(ToolOutput, BuildToStandardOutputGivesTheFileBytes)
{
    // The same arguments are built twice, to a file and to stdout, and the bytes must be equal. A
    // message mixed into stdout would show up as a difference.
    const toolRun toFile = runTool({"build", "sectioned", "-s", "RTOS:1:100", "-o", "stdout-build.bin"});
    ASSERT_EQ(toFile.exitStatus, 0) << toFile.err;
    const toolRun toStdout = runTool({"build", "sectioned", "-s", "RTOS:1:100", "-o", "-"});
    EXPECT_EQ(toStdout.exitStatus, 0) << toStdout.err;
    EXPECT_EQ(toStdout.out, readWhole(scratch().path("stdout-build.bin")));
    // `-` has to be taken as stdout and not as the name of a file in the working directory.
    EXPECT_FALSE(fs::exists(scratch().path("-")));
}

// ---- Input from scripts --------------------------------------------------------

runSetup inputFrom(const std::string& input)
{
    // The redirection stands on the tool's part of the command line, after the change of
    // directory, so relative names in it are looked up in the scratch directory.
    runSetup setup;
    setup.input = input;
    return setup;
}

// `-` is standard input, whatever it is: a pipe, a regular file, empty.
TEST(ToolInput, DashDescribesStandardInput)
{
    writeImages();
    // The same image described by name serves as the reference, so the test does not depend on
    // particular checksum values.
    const nlohmann::json direct = jsonLines(runTool({"--json", "corrupt-sectioned.bin"}).out).at(0);
    // A redirected regular file can be read again from the start, while a pipe can be read just
    // once. Both have to give the same result for `-`.
    runSetup fromFile = inputFrom("< corrupt-sectioned.bin");
    runSetup fromPipe;
    fromPipe.prefix = "cat corrupt-sectioned.bin | ";
    fromPipe.input = "";
    for (const runSetup& setup : {fromFile, fromPipe}) {
        SCOPED_TRACE(setup.input + setup.prefix);
        const toolRun run = runTool({"--json", "--sections", "-"}, setup);
        EXPECT_EQ(run.exitStatus, 8) << run.err;
        nlohmann::json j = jsonLines(run.out).at(0);
        EXPECT_EQ(j["path"], "-");
        EXPECT_EQ(j["status"], direct["status"]);
        EXPECT_EQ(j["imageChecksum"], direct["imageChecksum"]);
        EXPECT_EQ(j["stop"]["reason"], "checksum mismatch");
    }
    // An empty stdin is an input like any other: it gets a line with an error and counts as 16,
    // and is not a usage error.
    const toolRun empty = runTool({"--json", "-"}, inputFrom("</dev/null"));
    EXPECT_EQ(empty.exitStatus, 16);
    EXPECT_EQ(jsonLines(empty.out).at(0)["error"], "too short");
}

// A pipe is spooled to a file without a name: nothing is left behind.
TEST(ToolInput, SpoolLeavesNoFile)
{
    writeImages();
    // A temporary directory of the test's own starts out empty, so whatever remains in it
    // afterwards was left by the run.
    const std::string tmp = scratch().path("spool-tmp");
    fs::create_directories(tmp);
    runSetup setup;
    // The variable must be exported, because a plain assignment followed by `;` would stay within
    // the shell.
    setup.prefix = "export TMPDIR=" + quoted(tmp) + "; cat good-sectioned.bin | ";
    setup.input = "";
    // The pipe delivers its data once, yet `-` appears twice with a named file in between. The
    // second one can be described only if the tool kept what it read the first time.
    const toolRun run = runTool({"--json", "-", "good-named.bin", "-"}, setup);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    const auto lines = jsonLines(run.out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["kind"], "sectioned");
    EXPECT_EQ(lines[2]["kind"], "sectioned"); // the same spool, read twice
    EXPECT_TRUE(fs::is_empty(tmp));
}

TEST(ToolInput, FilesFromReadsLinesOrNulSeparatedNames)
{
    writeImages();
    // A name with a newline cannot be carried by a list of lines, so it can reach the tool through
    // the NUL-separated list alone.
    const std::string odd = "odd name\nwith a newline.bin";
    scratch().write(odd, imagebuild::namedImage("kevro-a.345-67.X/"));
    // The blank line in the middle names no file. It must be passed over without an error, which
    // is why two paths are expected below.
    std::ofstream(scratch().path("list.txt")) << "good-named.bin\n\ncorrupt-sectioned.bin\n";
    {
        std::ofstream nul(scratch().path("list.nul"), std::ios::binary);
        // The terminators are written as single characters, because an empty C string would add
        // nothing to the stream. The last name is terminated too and must not be followed by an
        // empty one.
        nul << "good-sectioned.bin" << '\0' << odd << '\0';
    }
    const auto paths = [](const toolRun& run) {
        std::vector<std::string> out;
        for (const auto& j : jsonLines(run.out))
            out.push_back(j["path"]);
        return out;
    };
    const toolRun lines = runTool({"--json", "--files-from", "list.txt"});
    EXPECT_EQ(lines.exitStatus, 8) << lines.err;
    EXPECT_EQ(paths(lines), (std::vector<std::string>{"good-named.bin", "corrupt-sectioned.bin"}));

    const toolRun nul = runTool({"--json", "-0", "--files-from", "-", "good-named.bin"}, inputFrom("< list.nul"));
    EXPECT_EQ(nul.exitStatus, 0) << nul.err;
    // Names given as arguments come before those of the list, although the list option stands
    // first on the command line.
    EXPECT_EQ(paths(nul), (std::vector<std::string>{"good-named.bin", "good-sectioned.bin", odd}));

    // The report takes the same lists: both files in its page, in order.
    const toolRun page = runTool({"report", "--files-from", "list.txt", "-o", "-"});
    EXPECT_EQ(page.exitStatus, 8) << page.err;
    // Looks for the raw JSON text within the page. Comparing the two positions checks the order,
    // so both are first checked to exist.
    const std::size_t named = page.out.find("\"path\":\"good-named.bin\"");
    const std::size_t corrupt = page.out.find("\"path\":\"corrupt-sectioned.bin\"");
    EXPECT_NE(named, std::string::npos);
    EXPECT_NE(corrupt, std::string::npos);
    EXPECT_LT(named, corrupt);
}

// ---- Quiet and status-only -----------------------------------------------------

TEST(ToolModes, QuietShowsOnlyWhatIsNotOkAndStatusNothing)
{
    writeImages();
    const std::vector<std::string> files = {"good-named.bin", "corrupt-sectioned.bin", "short.bin"};
    std::vector<std::string> args = {"--json", "--quiet"};
    args.insert(args.end(), files.begin(), files.end());
    const toolRun quiet = runTool(args);
    // The bits of the files add up to 24, and hiding the good file's line does not change them.
    EXPECT_EQ(quiet.exitStatus, 8 | 16);
    const auto lines = jsonLines(quiet.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["path"], "corrupt-sectioned.bin");
    EXPECT_EQ(lines[1]["path"], "short.bin");

    args = {"-q", "good-named.bin"};
    // With nothing wrong there is nothing to show, not even an empty line.
    EXPECT_EQ(runTool(args).out, "");

    args = {"--status"};
    args.insert(args.end(), files.begin(), files.end());
    const toolRun status = runTool(args);
    EXPECT_EQ(status.exitStatus, 8 | 16);
    EXPECT_EQ(status.out, "");
    // short.bin normally gets a message on stderr too, and status mode has to suppress that as
    // well as the lines on stdout.
    EXPECT_EQ(status.err, "");
}

// ---- JSON paths and the product code's letters -------------------------------

struct pathCase {
    const char* label;
    std::string bytes;
    std::string text;     // what `path` reads back as
    std::string bytesHex; // `pathBytes`, empty for none
};

class JsonPath : public ::testing::TestWithParam<pathCase> {};

TEST_P(JsonPath, IsTheTextOrHasTheExactBytes)
{
    const pathCase& c = GetParam();
    const describing::jsonPathText path = describing::jsonPath(c.bytes);
    EXPECT_EQ(path.text, c.text);
    EXPECT_EQ(path.bytesHex, c.bytesHex);
    std::string decoded;
    // Decoding has to give back the original name. The assertion is fatal because a failed decode
    // leaves nothing meaningful to compare.
    if (!c.bytesHex.empty()) {
        ASSERT_TRUE(describing::decodeHexBytes(path.bytesHex, &decoded));
        EXPECT_EQ(decoded, c.bytes);
    }
}

// U+FFFD, the Unicode replacement character, in UTF-8.
const std::string replacement = "\xEF\xBF\xBD";

// Each byte that cannot be part of valid UTF-8 gets its own replacement: the cut sequence E2 82
// gives two, and the surrogate ED A0 80 gives three. F4 90 80 80 would be U+110000, one past the
// last code point, so it gives four. The hex digits cover the whole name, valid bytes included:
// `caf` and E9 become 636166e9.
INSTANTIATE_TEST_SUITE_P(
    Paths, JsonPath,
    ::testing::Values(pathCase{"ascii", "a/b.bin", "a/b.bin", ""},
                      pathCase{"two_byte", "caf\xC3\xA9", "caf\xC3\xA9", ""},
                      pathCase{"four_byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", ""},
                      pathCase{"latin1", "caf\xE9", "caf" + replacement, "636166e9"},
                      pathCase{"stray_continuation", "\x80x", replacement + "x", "8078"},
                      pathCase{"overlong", "\xC0\xAF", replacement + replacement, "c0af"},
                      pathCase{"surrogate", "\xED\xA0\x80", replacement + replacement + replacement, "eda080"},
                      pathCase{"past_last_code_point", "\xF4\x90\x80\x80", replacement + replacement +
                                                                           replacement + replacement,
                               "f4908080"},
                      pathCase{"cut_sequence", "a\xE2\x82", "a" + replacement + replacement, "61e282"}),
    caseLabel{});

TEST(ToolJson, PathsAreTextAndReopenByTheirBytes)
{
    writeImages();
    // The same word in two encodings. The first name is valid UTF-8, and the second has a lone E9
    // byte, which is not.
    const std::string utf8 = "caf\xC3\xA9.bin";
    const std::string latin1 = "caf\xE9.bin";
    scratch().write(utf8, imagebuild::namedImage("kevro-a.345-67.X/"));
    scratch().write(latin1, imagebuild::namedImage("kevro-a.345-67.X/"));
    const toolRun run = runTool({"--json", utf8, latin1});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    const auto lines = jsonLines(run.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["path"], utf8);
    EXPECT_FALSE(lines[0].contains("pathBytes"));
    // Looks in the raw output, because parsed text would be the same for escaped and unescaped
    // characters. Paths differ here from the image's own text fields, whose bytes above ASCII are
    // escaped.
    EXPECT_NE(run.out.find(utf8), std::string::npos); // not escaped on the wire
    EXPECT_EQ(lines[1]["path"], "caf" + replacement + ".bin");
    // The bytes of the whole name, extension included: 63 61 66 e9, then 2e 62 69 6e for `.bin`.
    EXPECT_EQ(lines[1]["pathBytes"], "636166e92e62696e");
}

TEST(ToolJson, ProductCodeTextWhenPrintable)
{
    writeImages();
    const auto lines = jsonLines(runTool({"--json", "good-named.bin", "good-sectioned.bin", "wrong-magic.bin"}).out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["productCodeText"], "KEVR");
    // A code that is not four printable characters leaves the field out entirely, so a reader has
    // to test for its presence.
    EXPECT_FALSE(lines[1].contains("productCodeText")); // product number 1
    EXPECT_EQ(lines[2]["productCodeText"], "VANL");
}

// ---- check: a manifest against the files now -----------------------------------

class ToolCheck : public ::testing::Test {
protected:
    // Runs before each test and makes a directory named after the test, so that the files and the
    // manifest of one test cannot reach another. Two of the images are good, and the third is too
    // short, so a recorded failure is available as well.
    void SetUp() override
    {
        dir_ = "check-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(scratch().path(dir_));
        put("named.bin", imagebuild::namedImage("kevro-a.345-67.X/"));
        put("sectioned.bin", imagebuild::sectionedImage({{0x00010700, 1, bytes(100)}, {0x0001F5F5, 2, bytes(30)}}));
        put("short.bin", bytes(10));
    }
    // Gives the path relative to the scratch directory. The tool works there, so the same form
    // serves for the command line, the manifest and the expected output.
    std::string file(const std::string& name) const { return dir_ + "/" + name; }
    void put(const std::string& name, const bytes& data) const { scratch().write(file(name), data); }
    // Writes the manifest that describe --json gives for `files`.
    void record(const std::vector<std::string>& files, bool sections = false) const
    {
        std::vector<std::string> args = {"--json"};
        if (sections)
            args.push_back("--sections");
        for (const auto& f : files)
            args.push_back(file(f));
        const toolRun run = runTool(args);
        // Called for its checks, and the result is dropped: a manifest that does not fit the
        // schema is reported here, before the check command ever reads it.
        jsonLines(run.out);
        std::ofstream(scratch().path(file("manifest.jsonl")), std::ios::binary) << run.out;
    }
    toolRun check(std::vector<std::string> extra = {}) const
    {
        // Options go between the command word and the manifest, so `{"--quiet"}` becomes `check
        // --quiet <dir>/manifest.jsonl`.
        extra.insert(extra.begin(), "check");
        extra.push_back(file("manifest.jsonl"));
        return runTool(extra);
    }
    std::string dir_;
};

TEST_F(ToolCheck, UnchangedFilesMatchAndARecordedFailureRecurs)
{
    // The short file is recorded with its error. It counts as unchanged as long as it fails in the
    // same way, so the check ends with 0 although describe would end with 16.
    record({"named.bin", "sectioned.bin", "short.bin"}, true);
    const toolRun run = check();
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_EQ(run.out, file("named.bin") + ": OK\n" + file("sectioned.bin") + ": OK\n" + file("short.bin") +
                           ": OK\n");
    EXPECT_EQ(check({"--quiet"}).out, "");
}

TEST_F(ToolCheck, NamesEachChangedFieldWithOldAndNewValue)
{
    record({"named.bin", "sectioned.bin"});
    // The replacement has the same sections and sizes, and just the second checksum is wrong. The
    // difference must therefore show in the status and the verdict, each printed with its old and
    // its new value.
    put("sectioned.bin", imagebuild::sectionedImage({{0x00010700, 1, bytes(100)}, {0x0001F5F5, 2, bytes(30), true}}));
    const toolRun run = check();
    EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
    EXPECT_NE(run.out.find(file("named.bin") + ": OK\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(file("sectioned.bin") + ": FAILED\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  status: 0 -> 8\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  verdict: [\"ok\"] -> [\"corrupt\"]\n"), std::string::npos) << run.out;
    const toolRun quiet = check({"-q"});
    EXPECT_EQ(quiet.out.find("OK"), std::string::npos) << quiet.out;
    EXPECT_NE(quiet.out.find("FAILED"), std::string::npos) << quiet.out;
    const toolRun status = check({"--status"});
    EXPECT_EQ(status.exitStatus, 1);
    EXPECT_EQ(status.out, "");
}

TEST_F(ToolCheck, ExitStatusTellsChangedFromUnreadable)
{
    record({"named.bin", "sectioned.bin", "short.bin"});
    fs::remove(scratch().path(file("named.bin")));
    const toolRun gone = check();
    // The removed file alone accounts for the 16. The short file cannot be judged either, but its
    // manifest line says so already, so it adds nothing.
    EXPECT_EQ(gone.exitStatus, 16) << gone.out;
    EXPECT_NE(gone.out.find("  error: (none) -> \"missing\"\n"), std::string::npos) << gone.out;

    put("short.bin", imagebuild::namedImage("kevro-a.345-67.X/")); // a failure that no longer recurs
    // named.bin is still missing, which gives 16, and short.bin can now be read, which is a change
    // and gives 1. Together they make 17, so an improvement is reported as a change too.
    EXPECT_EQ(check().exitStatus, 17);
}

TEST_F(ToolCheck, ReopensAPathByItsBytes)
{
    // In the manifest the `path` text has a replacement character in place of the E9 byte, and no
    // file has that name. The check can succeed just by opening the name from `pathBytes`.
    put("caf\xE9.bin", imagebuild::namedImage("kevro-a.345-67.X/"));
    record({"caf\xE9.bin"});
    const toolRun run = check();
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(": OK"), std::string::npos);
}

TEST_F(ToolCheck, MalformedManifestNamesTheLine)
{
    record({"named.bin"});
    std::ofstream(scratch().path(file("manifest.jsonl")), std::ios::app) << "{\"path\": 3}\n";
    const toolRun run = check();
    EXPECT_EQ(run.exitStatus, 64);
    EXPECT_NE(run.err.find("manifest.jsonl:2: no \"path\" string"), std::string::npos) << run.err;
    // Opened without append, so the old content is discarded and the bad line is now the first.
    std::ofstream(scratch().path(file("manifest.jsonl"))) << "not json\n";
    EXPECT_NE(check().err.find("manifest.jsonl:1: not JSON"), std::string::npos);
}

// ---- build bounds what it reads ------------------------------------------------

TEST(ToolBuild, BodyFilesAreBoundedByTheLargestImage)
{
    // A section's header takes 16 bytes, so this is the largest body that a single section can
    // have in an image of the maximum size.
    const std::size_t mostInASection = tool::maxSectionedImageSize - 16;
    const std::string fits = scratch().write("body-fits.bin", bytes());
    const std::string over = scratch().write("body-over.bin", bytes());
    // resize_file sets the length without the test having to hold or write that much data.
    fs::resize_file(fits, mostInASection);
    fs::resize_file(over, mostInASection + 1);
    const toolRun ok = runTool({"build", "sectioned", "-s", "RTOS:1:@body-fits.bin", "-o", "big.bin"});
    EXPECT_EQ(ok.exitStatus, 0) << ok.err;
    // The image is exactly at the limit: 16 bytes of header plus the largest body. One byte more
    // in the body is refused below, so the two runs fix the bound from both sides.
    EXPECT_EQ(fs::file_size(scratch().path("big.bin")), tool::maxSectionedImageSize);
    const toolRun refused = runTool({"build", "sectioned", "-s", "RTOS:1:@body-over.bin", "-o", "big.bin"});
    EXPECT_EQ(refused.exitStatus, 64);
    EXPECT_NE(refused.err.find("is over " + std::to_string(mostInASection) + " bytes"), std::string::npos)
        << refused.err;

    const std::string fixedOver = scratch().write("fixed-over.bin", bytes());
    // The header of a fixed-header image takes 512 bytes, so its largest body is the maximum less
    // 512, and this file is one byte over that.
    fs::resize_file(fixedOver, tool::maxFixedImageSize - 512 + 1);
    const toolRun fixed = runTool({"build", "fixed", "--body", "fixed-over.bin", "-o", "big.bin"});
    EXPECT_EQ(fixed.exitStatus, 64);
    EXPECT_NE(fixed.err.find("the body of a fixed-header image"), std::string::npos) << fixed.err;
    fs::remove(fixedOver);
}

// ---- The describing threads ----------------------------------------------------

std::vector<tool::pathEntry> entriesOf(const std::vector<std::string>& names)
{
    // These tests call the describing code within the test process, whose working directory is not
    // the scratch directory, so the entries carry full paths.
    std::vector<tool::pathEntry> entries;
    for (const auto& name : names)
        entries.push_back({scratch().path(name), {}, {}});
    return entries;
}

// What the visitor saw, in the order of its calls. The two lists have the same length, and index i
// means the same file in both.
struct visited {
    std::vector<std::string> paths;
    std::vector<std::string> errors;
};

visited describeWith(const std::vector<tool::pathEntry>& entries, const tool::describeSeams& seams,
                     int* exitStatus, unsigned jobs = 4)
{
    // Runs describeEntries with the given seams and passes its status out through the pointer. The
    // visitor appends without a lock, so it depends on being called for one file at a time.
    tool::describeSettings settings;
    settings.jobs = jobs;
    settings.seams = seams;
    visited out;
    *exitStatus = tool::describeEntries(entries, settings, [&](const tool::describedFile& f) {
        out.paths.push_back(f.report.path);
        out.errors.push_back(f.json.value("error", ""));
    });
    return out;
}

// An exception in a describing thread is that file's failure, not an abort.
TEST(ToolThreads, AnExceptionIsReportedForItsFile)
{
    writeImages();
    const auto entries = entriesOf({"good-named.bin", "good-sectioned.bin", "corrupt-sectioned.bin"});
    tool::describeSeams seams = tool::defaultSeams();
    // A copy of the real function is taken before the seam is replaced. A lambda that called
    // seams.inspect itself would end up calling its own replacement.
    const auto inspect = seams.inspect;
    seams.inspect = [inspect](const tool::pathEntry& entry, const tool::inspectOptions& options) {
        if (entry.path.find("good-sectioned") != std::string::npos)
            throw std::bad_alloc();
        if (entry.path.find("corrupt") != std::string::npos)
            throw std::runtime_error("reader gave up");
        return inspect(entry, options);
    };
    int exitStatus = -1;
    const visited v = describeWith(entries, seams, &exitStatus);
    // Status 16 comes from the two files whose reader threw. The corrupt image does not add its
    // usual 8, because it was never judged.
    EXPECT_EQ(exitStatus, 16);
    ASSERT_EQ(v.paths.size(), 3u);
    EXPECT_EQ(v.paths[1], entries[1].path);
    // Running out of memory has a message of its own, and other exceptions are passed on with
    // their text. The first file is untouched by the failures of its neighbours.
    EXPECT_EQ(v.errors, (std::vector<std::string>{"", "out of memory", "internal error: reader gave up"}));
}

// Threads that cannot be started leave the work to those that could, or
// to the calling thread.
TEST(ToolThreads, GoesOnWithTheThreadsItHas)
{
    writeImages();
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i)
        names.push_back(i % 2 == 0 ? "good-named.bin" : "corrupt-sectioned.bin");
    const auto entries = entriesOf(names);
    for (int allowed : {0, 1}) {
        SCOPED_TRACE(allowed);
        tool::describeSeams seams = tool::defaultSeams();
        // The count is shared through a pointer, since std::function copies its target and
        // separate copies would count separately.
        auto started = std::make_shared<int>(0);
        seams.startThread = [started, allowed](std::function<void()> work) {
            // Allows the given number of threads and then fails as the system does when it has
            // none left. With 0 no thread can be started at all, and the work must still be done.
            if ((*started)++ >= allowed)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            return std::thread(std::move(work));
        };
        int exitStatus = -1;
        const visited v = describeWith(entries, seams, &exitStatus, 8);
        // The 8 comes from the corrupt images in the list. Threads that failed to start add
        // nothing to the status.
        EXPECT_EQ(exitStatus, 8);
        ASSERT_EQ(v.paths.size(), entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i)
            EXPECT_EQ(v.paths[i], entries[i].path);
    }
}

// The threads take entries from the source only as far as the window
// ahead of the file being visited, whatever the length of the list; a
// source that fails ends the list there, after the files before it.
TEST(ToolThreads, TakesEntriesOnlyAWindowAhead)
{
    writeImages();
    const std::string image = scratch().path("good-named.bin");
    const std::size_t count = 3000;
    for (unsigned jobs : {1u, 4u, 9u}) {
        SCOPED_TRACE(jobs);
        tool::describeSettings settings;
        settings.jobs = jobs;
        // Gives windows of 3, 9 and 19 entries, tiny against the 3000 in the list, so reading too
        // far ahead would stand out clearly.
        settings.window = 2 * jobs + 1;
        std::atomic<std::size_t> produced{0};
        // One past the count can never be reached, because the source ends the list at the count.
        // The first run is therefore free of failures.
        std::atomic<std::size_t> failAt{count + 1};
        // The walk runs on the calling thread only, so that its listings
        // are made and freed in one heap.
        const std::thread::id caller = std::this_thread::get_id();
        std::atomic<bool> walkedElsewhere{false};
        const tool::entrySource source = [&](tool::pathEntry* entry) {
            if (std::this_thread::get_id() != caller)
                walkedElsewhere = true;
            if (produced == failAt)
                throw std::runtime_error("listing went away");
            if (produced == count)
                return false;
            *entry = {image, {}, {}};
            // An entry that arrives with an error is reported with that error, so its number
            // travels through the threads to the visitor. It also makes every file a failure,
            // which is why the run returns 16.
            entry->error = std::to_string(produced); // which entry: reported as its error
            ++produced;
            return true;
        };
        std::size_t visitedCount = 0;
        std::size_t mostAhead = 0;
        bool inOrder = true;
        const auto visit = [&](const tool::describedFile& f) {
            inOrder = inOrder && f.report.error == std::to_string(visitedCount);
            ++visitedCount;
            // The current file is counted as visited before the subtraction, so this is the number
            // of entries taken beyond it. The count produced is never behind the count visited, so
            // the unsigned difference cannot wrap.
            mostAhead = std::max(mostAhead, produced - visitedCount);
        };
        EXPECT_EQ(tool::describeEntries(source, settings, visit), 16);
        EXPECT_EQ(visitedCount, count);
        EXPECT_TRUE(inOrder);
        EXPECT_LE(mostAhead, settings.window);
        EXPECT_FALSE(walkedElsewhere);

        // Both counters start over for the second run with the same source and visitor, because
        // the visitor compares the entry numbers with its own count.
        produced = 0;
        visitedCount = 0;
        failAt = 700;
        EXPECT_THROW(tool::describeEntries(source, settings, visit), std::runtime_error);
        // Entries 0 to 699 were handed out before the source threw, and they are all visited, in
        // order. The exception reaches the caller after them.
        EXPECT_EQ(visitedCount, 700u);
        EXPECT_TRUE(inOrder);
    }
}

// What the visitor throws (a write error) ends the run once the threads
// are joined, and reaches the caller.
TEST(ToolThreads, AVisitorFailureStopsTheRun)
{
    writeImages();
    const auto entries = entriesOf(std::vector<std::string>(50, "good-named.bin"));
    tool::describeSettings settings;
    settings.jobs = 4;
    std::size_t seen = 0;
    EXPECT_THROW(tool::describeEntries(entries, settings,
                                       [&](const tool::describedFile&) {
                                           // Throws at the third of 50 files while other files may
                                           // already be described. The final count of 3 shows that
                                           // the visitor is not called again after it has thrown.
                                           if (++seen == 3)
                                               throw tool::writeError("No space left on device");
                                       }),
                 tool::writeError);
    EXPECT_EQ(seen, 3u);
}

// What another command (the report) reuses: collect as describe does, and
// get describe --json's objects, with sections, in order.
TEST(ToolThreads, DescribeCollectedVisitsTheJsonObjectsInOrder)
{
    const fs::path tree = scratch().path("collected");
    fs::create_directories(tree / "sub");
    imagebuild::writeFile((tree / "b.bin").string(), imagebuild::sectionedImage({{0x00010700, 1, bytes(100)}}));
    imagebuild::writeFile((tree / "a.bin").string(), imagebuild::namedImage("kevro-a.345-67.X/"));
    // Three bytes are too short for an image, so the run has one failure, and it lies in the
    // subdirectory, which comes last by name.
    imagebuild::writeFile((tree / "sub" / "c.bin").string(), bytes(3));
    tool::collectOptions collect;
    collect.paths = {tree.string()};
    collect.walk.recursive = true;
    collect.jobs = 3;
    std::vector<nlohmann::ordered_json> seen;
    const int status = tool::describeCollected(collect, tool::inspectOptions{true},
                                               [&](const tool::describedFile& f) { seen.push_back(f.json); });
    EXPECT_EQ(status, 16);
    ASSERT_EQ(seen.size(), 3u);
    // The walk started from a full path, so the reported paths are full as well. b.bin was written
    // first and still comes second.
    EXPECT_EQ(seen[0]["path"], (tree / "a.bin").string());
    EXPECT_EQ(seen[1]["sections"].size(), 1u);
    EXPECT_EQ(seen[2]["error"], "too short");
    // Without any paths there is nothing to collect, and that is thrown as a usage error before a
    // file is visited. On the command line the same case ends with status 64.
    EXPECT_THROW(tool::describeCollected({}, {}, [](const tool::describedFile&) {}), tool::usageError);
}

} // namespace
} // namespace fwdesc::test
