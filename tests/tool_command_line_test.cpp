// The fwdesc tool's command line as a whole: every command's usage
// errors, help, version and exit statuses, and output that cannot be
// written, whichever command writes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "tool_run.h"

namespace fwdesc::test {
namespace {

using test::operator<<;

struct commandCase {
    const char* label;
    std::vector<std::string> args;
    int exitStatus;
    std::string inOut; // expected in stdout (empty: not checked)
    std::string inErr; // expected in stderr (empty: not checked)
};

class CommandLine : public ::testing::TestWithParam<commandCase> {};

TEST_P(CommandLine, GivesItsExitStatusAndOutput)
{
    // Written again for each case, so that one case can run alone and does not depend on what
    // another has left.
    writeImages();
    const commandCase& c = GetParam();
    const toolRun run = runTool(c.args);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.out << run.err;
    // find returns 0 for an empty string, so a case with an empty inOut or inErr passes these two
    // lines without a condition of its own.
    EXPECT_NE(run.out.find(c.inOut), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(c.inErr), std::string::npos) << run.err;
    // Applies to each case that expects 64, so one with an empty inErr, such as bad_jobs, still
    // has its message checked at both ends.
    if (c.exitStatus == 64) {
        // A usage error says whose it is and where to look.
        EXPECT_EQ(run.err.rfind("fwdesc: ", 0), 0u) << run.err;
        const std::string pointer = "--help' for more information.\n";
        // The size is compared first: with a shorter stderr the subtraction would wrap round to a
        // huge position, and compare would throw.
        EXPECT_TRUE(run.err.size() >= pointer.size() &&
                    run.err.compare(run.err.size() - pointer.size(), pointer.size(), pointer) == 0)
            << run.err;
    }
}

// The statuses tell where the trouble lies: 64 is the command line, 66 a list or manifest that
// cannot be read, 16 an image. bits_combine expects the OR of two image statuses, to which the
// good image adds nothing. Limits are tried from both sides: product codes of three and five
// characters around the required four, and section numbers 0 and 2 where only 1 exists. Asking for
// help gives 0 and standard output, while no arguments at all gives the commands on stderr with
// 64.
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


// ---- Output that cannot be written -------------------------------------------

struct outputFailureCase {
    const char* label;
    std::vector<std::string> args;
    // Says how the tool is run: where its output goes and, in some rows, what stands before it on
    // the shell's line.
    runSetup setup;
    std::string inErr;
};

class OutputFailure : public ::testing::TestWithParam<outputFailureCase> {};

// Output that did not arrive is never a success: status 74 and the reason.
TEST_P(OutputFailure, EndsWithWriteErrorAndStatus74)
{
    writeImages();
    const outputFailureCase& c = GetParam();
    const toolRun run = runTool(c.args, c.setup);
    EXPECT_EQ(run.exitStatus, 74) << run.err;
    // The message must open stderr, with nothing before it. In most rows the reason that follows
    // is the system's own text for the error.
    EXPECT_EQ(run.err.rfind("fwdesc: write error: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.inErr), std::string::npos) << run.err;
}

// A write to /dev/full fails with ENOSPC, and >&- leaves descriptor 1 closed, so a write there
// gives EBADF. One image makes little output, which can sit in a buffer until the end; 400 can
// fail on the way. An ignored SIGPIPE is inherited by the tool, so writing to the closed pipe
// gives EPIPE instead of killing it. A newly opened file gets the lowest free number, which can be
// 1 here: a spool file that took it would swallow the output without an error.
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
    // head leaves after one line. Under the default action SIGPIPE ends the tool at a later write,
    // before it can print a message, so stderr stays empty. This is the counterpart of the row
    // above that ignores the signal and expects a write error.
    const toolRun run = runTool(manyCopies("good-named.bin", 400, {"--json"}), outputTo("| head -n 1"));
    EXPECT_EQ(jsonLines(run.out).size(), 1u);
    EXPECT_EQ(run.err, "");
}

TEST(ToolOutput, CheckReportsAFailedWrite)
{
    writeImages();
    scratch().write("write-check.jsonl", bytes());
    const toolRun described = runTool({"--json", "good-named.bin"});
    // The temporary stream is closed at the end of this statement, so the manifest is complete on
    // file before check reads it.
    std::ofstream(scratch().path("write-check.jsonl")) << described.out;
    // The image still matches its line, so check would end with 0 if its output arrived. The 74
    // comes from the failed write alone.
    const toolRun run = runTool({"check", "write-check.jsonl"}, outputTo(">/dev/full"));
    EXPECT_EQ(run.exitStatus, 74) << run.err;
}

TEST(ToolOutput, BuildToStandardOutputGivesTheFileBytes)
{
    // An ASSERT, because the comparison below needs this file. The two builds differ only in -o,
    // so equal bytes also require that a build gives the same result each time.
    const toolRun toFile = runTool({"build", "sectioned", "-s", "RTOS:1:100", "-o", "stdout-build.bin"});
    ASSERT_EQ(toFile.exitStatus, 0) << toFile.err;
    const toolRun toStdout = runTool({"build", "sectioned", "-s", "RTOS:1:100", "-o", "-"});
    EXPECT_EQ(toStdout.exitStatus, 0) << toStdout.err;
    EXPECT_EQ(toStdout.out, readWhole(scratch().path("stdout-build.bin")));
    // The name - stands for standard output, so no file called that may appear in the scratch
    // directory.
    EXPECT_FALSE(fs::exists(scratch().path("-")));
}

} // namespace
} // namespace fwdesc::test
