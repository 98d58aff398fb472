// The fwdesc tool, run as a user runs it: command lines and their exit
// status and output, JSON read back against the library's record, and the
// build -> describe round trip.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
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
#include "describing/json_line.h"
#include "sha256.h"
#include "test_support.h"

namespace fwdesc::test {
namespace {

using test::operator<<;

struct toolRun {
    int exitStatus;
    std::string out;
    std::string err;
};

std::string quoted(const std::string& word)
{
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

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
    std::string input = "</dev/null";
    std::string output;
    std::string prefix;
};

// Runs the tool in the scratch directory, bounded in time so a tool that
// blocks fails the test instead of hanging it.
toolRun runTool(const std::vector<std::string>& args, const runSetup& setup = {})
{
    const std::string errPath = scratch().path("tool-stderr.txt");
    const std::string statusPath = scratch().path("tool-status.txt");
    // The tool's own status, also when its output goes down a pipe.
    std::string command = "cd " + quoted(scratch().path("")) + " && " + setup.prefix + " { timeout 60 " +
                          quoted(FWDESC_TOOL_PATH);
    for (const auto& arg : args)
        command += " " + quoted(arg);
    command += " 2>" + quoted(errPath) + " " + setup.input + "; echo $? >" + quoted(statusPath) + "; } " +
               setup.output;
    std::FILE* pipe = popen(command.c_str(), "r");
    toolRun run{-1, {}, {}};
    if (pipe == nullptr)
        return run;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.out.append(buffer, got);
    pclose(pipe);
    const std::string status = readWhole(statusPath);
    run.exitStatus = status.empty() ? -1 : std::stoi(status);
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
    EXPECT_EQ(pclose(pipe), 0) << "JSON lines that do not match the schema:\n" << report << lines;
}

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
    writeImages();
    const commandCase& c = GetParam();
    const toolRun run = runTool(c.args);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.out << run.err;
    EXPECT_NE(run.out.find(c.inOut), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(c.inErr), std::string::npos) << run.err;
    if (c.exitStatus == 64) {
        // A usage error says whose it is and where to look.
        EXPECT_EQ(run.err.rfind("fwdesc: ", 0), 0u) << run.err;
        const std::string pointer = "--help' for more information.\n";
        EXPECT_TRUE(run.err.size() >= pointer.size() &&
                    run.err.compare(run.err.size() - pointer.size(), pointer.size(), pointer) == 0)
            << run.err;
    }
}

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
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), files.begin(), files.end());
    const toolRun run = runTool(args);
    const auto lines = jsonLines(run.out);
    ASSERT_EQ(lines.size(), files.size()) << run.out;
    for (std::size_t i = 0; i < files.size(); ++i) {
        fwHdr record{};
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
        EXPECT_EQ(j.contains("error"), status == fwStatusFailed);
        if (kind != imageKind::sectioned) {
            EXPECT_EQ(j["versionShort"], fieldText(record.versionShort));
        }
    }
    EXPECT_EQ(lines[2]["verdict"], nlohmann::json({"corrupt"}));
    EXPECT_EQ(lines[4]["verdict"], nlohmann::json({"cannot be read"}));
}

TEST(ToolJson, BytesThatAreNotPrintableAreEscaped)
{
    imagebuild::fixedHeader h;
    h.vendor = "caf\xC3\xA9 \x01\\";
    scratch().write("escape.bin", imagebuild::fixedHeaderImage(h));
    const toolRun run = runTool({"--json", "escape.bin"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // Plain ASCII on the wire, and the escapes read back as text.
    for (char c : run.out)
        EXPECT_LT(static_cast<unsigned char>(c), 0x80);
    EXPECT_EQ(jsonLines(run.out).at(0)["vendor"], "caf\\xC3\\xA9 \\x01\\\\");
    const toolRun text = runTool({"escape.bin"});
    EXPECT_NE(text.out.find("caf\\xC3\\xA9 \\x01\\\\"), std::string::npos) << text.out;
}

struct roundTripCase {
    const char* label;
    std::vector<std::string> buildArgs;
    int status;
    std::vector<std::string> verdict;
};

class BuildRoundTrip : public ::testing::TestWithParam<roundTripCase> {
protected:
    static void SetUpTestSuite() { scratch().write("round-body.bin", imagebuild::patternBytes(333)); }
};

// What build writes, describe judges as exactly that.
TEST_P(BuildRoundTrip, DescribesTheImageAsBuilt)
{
    const roundTripCase& c = GetParam();
    std::vector<std::string> args = {"build"};
    args.insert(args.end(), c.buildArgs.begin(), c.buildArgs.end());
    args.insert(args.end(), {"-o", "round-trip.bin"});
    const toolRun built = runTool(args);
    ASSERT_EQ(built.exitStatus, 0) << built.err;
    const toolRun described = runTool({"--json", "round-trip.bin"});
    const auto lines = jsonLines(described.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["status"], c.status);
    EXPECT_EQ(lines[0]["verdict"], nlohmann::json(c.verdict));
    EXPECT_EQ(described.exitStatus, c.status == fwStatusFailed ? 16 : c.status);
}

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
    scratch().write("sections.bin", imagebuild::sectionedImage({{0x00010700, 1, bytes(100)},
                                                                {0x0001F5F5, 2, bytes(20)},
                                                                {0x0001F6F6, 3, bytes(8), true},
                                                                {0x0001F6F6, 4, bytes(8)}}));
    const toolRun run = runTool({"--json", "--sections", "sections.bin"});
    EXPECT_EQ(run.exitStatus, 8);
    const nlohmann::json j = jsonLines(run.out).at(0);
    ASSERT_EQ(j["sections"].size(), 3u); // the walk stops at the bad one
    EXPECT_EQ(j["sections"][1]["typeName"], "File System");
    EXPECT_EQ(j["sections"][2]["offset"], 152);
    EXPECT_EQ(j["sections"][2]["verdict"], "checksum mismatch");
    EXPECT_NE(j["sections"][2]["storedChecksum"], j["sections"][2]["computedChecksum"]);
    EXPECT_EQ(j["stop"]["offset"], 152);
    EXPECT_EQ(j["stop"]["reason"], "checksum mismatch");

    const toolRun text = runTool({"--sections", "sections.bin"});
    EXPECT_NE(text.out.find("offset 152: checksum mismatch"), std::string::npos) << text.out;
}

TEST(ToolSections, GivesTheWordSumOfAFixedHeaderImage)
{
    imagebuild::fixedHeader h;
    h.balanceSum = false;
    scratch().write("sum.bin", imagebuild::fixedHeaderImage(h, bytes(10)));
    const nlohmann::json j = jsonLines(runTool({"--json", "--sections", "sum.bin"}).out).at(0);
    EXPECT_EQ(j["wordSum"], 1);
}

TEST(ToolPaths, FifoAndDirectoryAreReportedWithoutBlocking)
{
    const std::string fifo = scratch().path("a-fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(scratch().path("a-dir"));
    const toolRun run = runTool({"--json", "a-fifo", "a-dir"});
    EXPECT_EQ(run.exitStatus, 16);
    const auto lines = jsonLines(run.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["error"], "not a regular file");
    EXPECT_EQ(lines[1]["error"], "not a regular file: directory");
    fs::remove(fifo);
}

TEST(ToolPaths, RecursionSortsByNameAndSkipsLinksUnlessAsked)
{
    const fs::path tree = scratch().path("tree");
    fs::create_directories(tree / "sub");
    imagebuild::writeFile((tree / "b.bin").string(), imagebuild::namedImage("kevro-a.12x-3"));
    imagebuild::writeFile((tree / "a.bin").string(), imagebuild::namedImage("kevro-a.12x-3"));
    imagebuild::writeFile((tree / "sub" / "c.bin").string(), imagebuild::namedImage("kevro-a.12x-3"));
    fs::create_symlink("a.bin", tree / "link.bin");
    fs::create_directory_symlink("..", tree / "sub" / "loop");

    auto paths = [](const toolRun& run) {
        std::vector<std::string> out;
        for (const auto& j : jsonLines(run.out))
            out.push_back(j["path"]);
        return out;
    };
    const toolRun plain = runTool({"--json", "-r", "tree"});
    EXPECT_EQ(plain.exitStatus, 0) << plain.err;
    EXPECT_EQ(paths(plain), (std::vector<std::string>{"tree/a.bin", "tree/b.bin", "tree/sub/c.bin"}));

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
    fs::permissions(tree / "locked.bin", fs::perms::none);
    fs::permissions(tree / "locked-dir", fs::perms::none);
    ASSERT_EQ(mkfifo((tree / "pipe").c_str(), 0600), 0);
    fs::create_symlink("self-loop", tree / "self-loop");
    fs::create_symlink("gone.bin", tree / "dangling");
    for (int i = 0; i < 200; ++i)
        imagebuild::writeFile((tree / ("z" + std::to_string(i) + ".bin")).string(),
                              imagebuild::namedImage("kevro-a.12x-3"));
    // One file disappears while the tool runs (or before it looks at it).
    std::thread remover([&] { fs::remove(tree / "z199.bin"); });
    const toolRun run = runTool({"--json", "-r", "-L", "-j", "4", "hostile"});
    remover.join();
    fs::permissions(tree / "locked-dir", fs::perms::owner_all); // so the scratch dir can go

    const bool root = geteuid() == 0;
    EXPECT_EQ(run.exitStatus, 16) << run.err;
    std::map<std::string, std::string> errors;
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
    if (errors.count("hostile/z199.bin") != 0) {
        EXPECT_TRUE(errors["hostile/z199.bin"] == "" || errors["hostile/z199.bin"] == "missing");
    }
    EXPECT_EQ(errors.count("hostile/z198.bin"), 1u);
}

// What the tool shows on a terminal: script(1) runs it on a
// pseudo-terminal, its stdout goes away.
std::string onTerminal(const std::string& environment, const std::string& arguments)
{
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

// By default only a terminal that is not dumb gets the progress line;
// --progress says always or never.
TEST(ToolProgress, ShownOnATerminalOrWhenAsked)
{
    const fs::path tree = scratch().path("progress");
    fs::create_directories(tree);
    for (int i = 0; i < 250; ++i)
        imagebuild::writeFile((tree / (std::to_string(i) + ".bin")).string(), imagebuild::namedImage("kevro-a.123-4"));
    const toolRun piped = runTool({"-r", "progress"});
    EXPECT_EQ(piped.exitStatus, 0);
    EXPECT_EQ(piped.err.find("files described"), std::string::npos);
    const toolRun always = runTool({"--progress=always", "-r", "progress"});
    EXPECT_NE(always.err.find("250/250 files described"), std::string::npos) << always.err;

    if (std::system("command -v script >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no script(1) to give the tool a terminal";
    const std::string shown = "250/250 files described";
    EXPECT_NE(onTerminal("TERM=xterm", "-r progress").find(shown), std::string::npos);
    EXPECT_EQ(onTerminal("TERM=dumb", "-r progress").find("files described"), std::string::npos);
    EXPECT_EQ(onTerminal("TERM=xterm", "--progress=never -r progress").find("files described"), std::string::npos);
    EXPECT_EQ(onTerminal("TERM=xterm", "--status -r progress").find("files described"), std::string::npos);
}

TEST(ToolPaths, ParallelOutputKeepsTheArgumentOrder)
{
    std::vector<std::string> args = {"--json", "-j", "8"};
    for (int i = 0; i < 64; ++i) {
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
    for (int d = 29; d >= 0; --d) {
        const std::string dir = "dir-" + std::string(d % 2 ? "b" : "a") + std::to_string(d);
        fs::create_directories(tree / dir);
        for (int f = 11; f >= 0; --f) {
            const std::string name = "f" + std::to_string(f) + ".bin";
            imagebuild::writeFile((tree / dir / name).string(),
                                  imagebuild::fixedHeaderImage({}, bytes(static_cast<std::size_t>(f * d % 7) * 4096)));
        }
    }
    fs::create_directory_symlink("..", tree / "dir-a0" / "up");
    fs::create_symlink("f0.bin", tree / "dir-a2" / "again.bin");
    // Name order: dir-a0 < dir-a10 < dir-a12 < ... < dir-b1 < dir-b11 < ...;
    // in each, f0 < f1 < f10 < f11 < f2 < ... (links where their names fall).
    std::vector<std::string> dirs;
    for (int d = 0; d < 30; ++d)
        dirs.push_back("dir-" + std::string(d % 2 ? "b" : "a") + std::to_string(d));
    std::sort(dirs.begin(), dirs.end());
    for (const std::string& dir : dirs) {
        std::vector<std::string> names;
        for (int f = 0; f < 12; ++f)
            names.push_back("f" + std::to_string(f) + ".bin");
        if (dir == "dir-a0")
            names.push_back("up");
        if (dir == "dir-a2")
            names.push_back("again.bin");
        std::sort(names.begin(), names.end());
        for (const std::string& name : names)
            expected.push_back("many-dirs/" + dir + "/" + name);
    }
    std::vector<std::string> skippingLinks;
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
    std::string previous;
    for (const char* jobs : {"1", "3", "16"}) {
        SCOPED_TRACE(jobs);
        const toolRun followed = runTool({"--json", "-r", "-L", "-j", jobs, "many-dirs"});
        EXPECT_EQ(followed.exitStatus, 16) << followed.err;
        EXPECT_EQ(paths(followed), expected);
        if (!previous.empty()) {
            EXPECT_EQ(followed.out, previous);
        }
        previous = followed.out;
        EXPECT_NE(followed.err.find("many-dirs/dir-a0/up: directory loop"), std::string::npos) << followed.err;
    }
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
    writeImages();
    const outputFailureCase& c = GetParam();
    const toolRun run = runTool(c.args, c.setup);
    EXPECT_EQ(run.exitStatus, 74) << run.err;
    EXPECT_EQ(run.err.rfind("fwdesc: write error: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.inErr), std::string::npos) << run.err;
}

std::vector<std::string> manyCopies(const std::string& path, std::size_t count, std::vector<std::string> head)
{
    head.insert(head.end(), count, path);
    return head;
}

runSetup outputTo(const std::string& output, const std::string& prefix = "")
{
    runSetup setup;
    setup.output = output;
    setup.prefix = prefix;
    return setup;
}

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
    const toolRun run = runTool(manyCopies("good-named.bin", 400, {"--json"}), outputTo("| head -n 1"));
    EXPECT_EQ(jsonLines(run.out).size(), 1u);
    EXPECT_EQ(run.err, "");
}

TEST(ToolOutput, CheckReportsAFailedWrite)
{
    writeImages();
    scratch().write("write-check.jsonl", bytes());
    const toolRun described = runTool({"--json", "good-named.bin"});
    std::ofstream(scratch().path("write-check.jsonl")) << described.out;
    const toolRun run = runTool({"check", "write-check.jsonl"}, outputTo(">/dev/full"));
    EXPECT_EQ(run.exitStatus, 74) << run.err;
}

TEST(ToolOutput, BuildToStandardOutputGivesTheFileBytes)
{
    const toolRun toFile = runTool({"build", "sectioned", "-s", "RTOS:1:100", "-o", "stdout-build.bin"});
    ASSERT_EQ(toFile.exitStatus, 0) << toFile.err;
    const toolRun toStdout = runTool({"build", "sectioned", "-s", "RTOS:1:100", "-o", "-"});
    EXPECT_EQ(toStdout.exitStatus, 0) << toStdout.err;
    EXPECT_EQ(toStdout.out, readWhole(scratch().path("stdout-build.bin")));
    EXPECT_FALSE(fs::exists(scratch().path("-")));
}

// ---- Input from scripts --------------------------------------------------------

runSetup inputFrom(const std::string& input)
{
    runSetup setup;
    setup.input = input;
    return setup;
}

// `-` is standard input, whatever it is: a pipe, a regular file, empty.
TEST(ToolInput, DashDescribesStandardInput)
{
    writeImages();
    const nlohmann::json direct = jsonLines(runTool({"--json", "corrupt-sectioned.bin"}).out).at(0);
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
    const toolRun empty = runTool({"--json", "-"}, inputFrom("</dev/null"));
    EXPECT_EQ(empty.exitStatus, 16);
    EXPECT_EQ(jsonLines(empty.out).at(0)["error"], "too short");
}

// A pipe is spooled to a file without a name: nothing is left behind.
TEST(ToolInput, SpoolLeavesNoFile)
{
    writeImages();
    const std::string tmp = scratch().path("spool-tmp");
    fs::create_directories(tmp);
    runSetup setup;
    setup.prefix = "export TMPDIR=" + quoted(tmp) + "; cat good-sectioned.bin | ";
    setup.input = "";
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
    const std::string odd = "odd name\nwith a newline.bin";
    scratch().write(odd, imagebuild::namedImage("kevro-a.345-67.X/"));
    std::ofstream(scratch().path("list.txt")) << "good-named.bin\n\ncorrupt-sectioned.bin\n";
    {
        std::ofstream nul(scratch().path("list.nul"), std::ios::binary);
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
    EXPECT_EQ(paths(nul), (std::vector<std::string>{"good-named.bin", "good-sectioned.bin", odd}));

    // The report takes the same lists: both files in its page, in order.
    const toolRun page = runTool({"report", "--files-from", "list.txt", "-o", "-"});
    EXPECT_EQ(page.exitStatus, 8) << page.err;
    const std::size_t named = page.out.find("\"path\":\"good-named.bin\"");
    const std::size_t corrupt = page.out.find("\"path\":\"corrupt-sectioned.bin\"");
    EXPECT_NE(named, std::string::npos);
    EXPECT_NE(corrupt, std::string::npos);
    EXPECT_LT(named, corrupt);
}

// A list is read as the walk reaches it, an entry at a time: an entry
// over 64 KiB is refused naming its number, and a device that never ends
// is no list.
TEST(ToolInput, ListsAreBoundedAndNoDevice)
{
    writeImages();
    std::ofstream(scratch().path("long-list.txt"))
        << "good-named.bin\n" << std::string(64 * 1024 + 1, 'x') << "\ngood-named.bin\n";
    const toolRun tooLong = runTool({"--json", "--files-from", "long-list.txt"});
    EXPECT_EQ(tooLong.exitStatus, 64) << tooLong.err;
    EXPECT_NE(tooLong.err.find("long-list.txt:2: longer than 64 KiB"), std::string::npos) << tooLong.err;
    EXPECT_EQ(jsonLines(tooLong.out).size(), 1u);

    const toolRun zero = runTool({"-0", "--files-from", "/dev/zero"});
    EXPECT_EQ(zero.exitStatus, 66) << zero.err;
    EXPECT_NE(zero.err.find("a device"), std::string::npos) << zero.err;
    const toolRun none = runTool({"--files-from", "/dev/null"});
    EXPECT_EQ(none.exitStatus, 0) << none.err;
    EXPECT_EQ(none.out, "");
    // Down a pipe the list cannot be counted first: the progress line
    // shows the files done.
    runSetup piped;
    piped.prefix = "printf 'good-named.bin\\ngood-named.bin\\n' | ";
    piped.input = "";
    const toolRun progress = runTool({"--progress=always", "--files-from", "-"}, piped);
    EXPECT_EQ(progress.exitStatus, 0) << progress.err;
    EXPECT_NE(progress.err.find("2 files described"), std::string::npos) << progress.err;
}

// ---- Quiet and status-only -----------------------------------------------------

TEST(ToolModes, QuietShowsOnlyWhatIsNotOkAndStatusNothing)
{
    writeImages();
    const std::vector<std::string> files = {"good-named.bin", "corrupt-sectioned.bin", "short.bin"};
    std::vector<std::string> args = {"--json", "--quiet"};
    args.insert(args.end(), files.begin(), files.end());
    const toolRun quiet = runTool(args);
    EXPECT_EQ(quiet.exitStatus, 8 | 16);
    const auto lines = jsonLines(quiet.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["path"], "corrupt-sectioned.bin");
    EXPECT_EQ(lines[1]["path"], "short.bin");

    args = {"-q", "good-named.bin"};
    EXPECT_EQ(runTool(args).out, "");

    args = {"--status"};
    args.insert(args.end(), files.begin(), files.end());
    const toolRun status = runTool(args);
    EXPECT_EQ(status.exitStatus, 8 | 16);
    EXPECT_EQ(status.out, "");
    EXPECT_EQ(status.err, "");
}

// ---- Output formats ----------------------------------------------------------

// One line a file, as `file` writes: the kind, the verdict, the product
// code and the short version, or why the file cannot be read.
TEST(ToolFormats, LineGivesOneLineAFile)
{
    writeImages();
    const toolRun run = runTool({"--format=line", "good-named.bin", "good-sectioned.bin", "corrupt-sectioned.bin",
                                 "wrong-magic.bin", "bad-name.bin", "short.bin"});
    EXPECT_EQ(run.exitStatus, 1 | 8 | 16);
    EXPECT_EQ(run.out, "good-named.bin: named; ok; product 0x4B455652 (KEVR); version 34.5.67\n"
                       "good-sectioned.bin: sectioned; ok; product 0x00000001; version 0x00000001\n"
                       "corrupt-sectioned.bin: sectioned; corrupt; product 0x00000001; version 0x00000001\n"
                       "wrong-magic.bin: fixed-header; bad format; product 0x4C4E4156 (VANL)\n"
                       "bad-name.bin: named; cannot be read: name has no version\n"
                       "short.bin: cannot be read: too short\n");
}

// -q prints one line a file that is not ok, unless a format is named.
TEST(ToolFormats, QuietPrintsLinesUnlessAFormatIsGiven)
{
    writeImages();
    const std::vector<std::string> files = {"good-named.bin", "corrupt-sectioned.bin"};
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.end(), files.begin(), files.end());
        return runTool(args).out;
    };
    EXPECT_EQ(run({"-q"}), "corrupt-sectioned.bin: sectioned; corrupt; product 0x00000001; version 0x00000001\n");
    EXPECT_EQ(run({"-q", "--format=block"}).rfind("corrupt-sectioned.bin\n  kind         sectioned\n", 0), 0u);
    EXPECT_EQ(jsonLines(run({"-q", "--format=json"})).size(), 1u);
    EXPECT_EQ(jsonLines(run({"-q", "--json"})).size(), 1u);
    EXPECT_EQ(run({"--format=json"}), run({"--json"}));
    EXPECT_EQ(runTool({"--format=line", "--sections", "good-named.bin"}).exitStatus, 64);
    EXPECT_EQ(runTool({"--format=table", "good-named.bin"}).exitStatus, 64);
}

// The words a fixed header holds are the file's bytes, shown beside the
// value so that they read against a hex dump of the file.
TEST(ToolFormats, FixedHeaderWordsShowTheFileBytes)
{
    writeImages();
    const std::string image = readWhole(scratch().path("wrong-magic.bin"));
    const auto fileBytes = [&](std::size_t at) {
        char text[32];
        std::snprintf(text, sizeof text, "(bytes %02X %02X %02X %02X)", static_cast<unsigned char>(image[at]),
                      static_cast<unsigned char>(image[at + 1]), static_cast<unsigned char>(image[at + 2]),
                      static_cast<unsigned char>(image[at + 3]));
        return std::string(text);
    };
    const std::string out = runTool({"wrong-magic.bin"}).out;
    EXPECT_NE(out.find("  imageType    0x04030201 " + fileBytes(0) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  productCode  0x4C4E4156 (VANL) " + fileBytes(4) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find(fileBytes(20) + "\n"), std::string::npos) << out;
    // Words of the other kinds are numbers the readers composed: no bytes.
    EXPECT_EQ(runTool({"good-sectioned.bin", "good-named.bin"}).out.find("(bytes"), std::string::npos);
}

// Errors say what to do about them.
TEST(ToolFormats, ErrorsSayWhatToDo)
{
    writeImages();
    fs::create_directories(scratch().path("hint-dir/empty/deeper"));
    const toolRun directory = runTool({"hint-dir"});
    EXPECT_EQ(directory.exitStatus, 16);
    EXPECT_NE(directory.err.find("hint-dir: not a regular file: directory (use -r to describe what it holds)\n"),
              std::string::npos)
        << directory.err;
    const toolRun report = runTool({"report", "hint-dir", "-o", "hint-report.html"});
    EXPECT_EQ(report.exitStatus, 16);
    EXPECT_NE(report.err.find("(use -r to describe what it holds)"), std::string::npos) << report.err;

    const toolRun empty = runTool({"-r", "hint-dir", "good-named.bin"});
    EXPECT_EQ(empty.exitStatus, 0);
    EXPECT_EQ(empty.err, "fwdesc: hint-dir: holds no file to describe\n");
    EXPECT_EQ(runTool({"-r", "--status", "hint-dir"}).err, "");

    const toolRun create = runTool({"build", "named", "kevro-a.345-67.X/", "-o", "no/such/dir/x.bin"});
    EXPECT_EQ(create.exitStatus, 1);
    EXPECT_EQ(create.err, "fwdesc: cannot create no/such/dir/x.bin: No such file or directory\n");
    const toolRun page = runTool({"report", "good-named.bin", "-o", "no/such/dir/x.html"});
    EXPECT_EQ(page.exitStatus, 73);
    EXPECT_EQ(page.err, "fwdesc: cannot create no/such/dir/x.html: No such file or directory\n");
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
    if (!c.bytesHex.empty()) {
        ASSERT_TRUE(describing::decodeHexBytes(path.bytesHex, &decoded));
        EXPECT_EQ(decoded, c.bytes);
    }
}

const std::string replacement = "\xEF\xBF\xBD";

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
    EXPECT_NE(run.out.find(utf8), std::string::npos); // not escaped on the wire
    EXPECT_EQ(lines[1]["path"], "caf" + replacement + ".bin");
    EXPECT_EQ(lines[1]["pathBytes"], "636166e92e62696e");
}

TEST(ToolJson, ProductCodeTextWhenPrintable)
{
    writeImages();
    const auto lines = jsonLines(runTool({"--json", "good-named.bin", "good-sectioned.bin", "wrong-magic.bin"}).out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["productCodeText"], "KEVR");
    EXPECT_FALSE(lines[1].contains("productCodeText")); // product number 1
    EXPECT_EQ(lines[2]["productCodeText"], "VANL");
}

// ---- check: a manifest against the files now -----------------------------------

class ToolCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = "check-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(scratch().path(dir_));
        put("named.bin", imagebuild::namedImage("kevro-a.345-67.X/"));
        put("sectioned.bin", imagebuild::sectionedImage({{0x00010700, 1, bytes(100)}, {0x0001F5F5, 2, bytes(30)}}));
        put("short.bin", bytes(10));
    }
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
        jsonLines(run.out);
        std::ofstream(scratch().path(file("manifest.jsonl")), std::ios::binary) << run.out;
    }
    toolRun check(std::vector<std::string> extra = {}) const
    {
        extra.insert(extra.begin(), "check");
        extra.push_back(file("manifest.jsonl"));
        return runTool(extra);
    }
    std::string dir_;
};

TEST_F(ToolCheck, UnchangedFilesMatchAndARecordedFailureRecurs)
{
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
    EXPECT_EQ(gone.exitStatus, 16) << gone.out;
    EXPECT_NE(gone.out.find(file("named.bin") + ": FAILED open or read\n"), std::string::npos) << gone.out;
    EXPECT_NE(gone.err.find("fwdesc: " + file("named.bin") + ": missing\n"), std::string::npos) << gone.err;

    put("short.bin", imagebuild::namedImage("kevro-a.345-67.X/")); // a failure that no longer recurs
    EXPECT_EQ(check().exitStatus, 17);
}

TEST_F(ToolCheck, ReopensAPathByItsBytes)
{
    put("caf\xE9.bin", imagebuild::namedImage("kevro-a.345-67.X/"));
    record({"caf\xE9.bin"});
    const toolRun run = check();
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(": OK"), std::string::npos);
}

// A malformed line is named and skipped; the rest is still checked. The
// manifest is refused (64) only when no line is well formed, or with
// --strict for any malformed line.
TEST_F(ToolCheck, MalformedLinesAreNamedAndTheRestChecked)
{
    record({"named.bin"});
    const std::string good = readWhole(scratch().path(file("manifest.jsonl")));
    std::ofstream(scratch().path(file("manifest.jsonl")), std::ios::binary)
        << "not json\n" << good << "{\"path\": 3, \"status\": 0}\n[1]\n{\"path\":\"x\"}\n";
    const toolRun run = check();
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, file("named.bin") + ": OK\n");
    for (const char* expected : {"manifest.jsonl:1: not JSON: ", "manifest.jsonl:3: no \"path\" string\n",
                                 "manifest.jsonl:4: not a JSON object\n", "manifest.jsonl:5: no \"status\" integer\n",
                                 "fwdesc: WARNING: 4 lines are improperly formatted\n"})
        EXPECT_NE(run.err.find(expected), std::string::npos) << expected << "\n" << run.err;
    EXPECT_EQ(check({"--strict"}).exitStatus, 64);
    EXPECT_EQ(check({"--status"}).err, "");

    std::ofstream(scratch().path(file("manifest.jsonl")), std::ios::binary) << "not json\n{}\n";
    const toolRun none = check();
    EXPECT_EQ(none.exitStatus, 64);
    EXPECT_NE(none.err.find("no well-formed line"), std::string::npos) << none.err;
}

// ---- manifest and check: the bytes, proven --------------------------------------

// The table of what check prints and which exit bit it sets, row by row,
// on manifests that `fwdesc manifest` wrote.
struct checkRowCase {
    const char* label;
    bool presentWhenRecorded;
    std::function<void(const std::string& path)> change; // applied between manifest and check
    int exitStatus;
    std::string line;    // the file's line and what follows it
    std::string inError; // on stderr ("" for empty stderr)
};

class CheckRow : public ::testing::TestWithParam<checkRowCase> {};

TEST_P(CheckRow, PrintsItsLineAndSetsItsBit)
{
    const checkRowCase& c = GetParam();
    const std::string name = std::string("row-") + c.label + ".bin";
    const std::string manifest = std::string("row-") + c.label + ".jsonl";
    fs::remove(scratch().path(name));
    if (c.presentWhenRecorded)
        scratch().write(name, imagebuild::namedImage("kevro-a.345-67.X/", 100));
    const toolRun recorded = runTool({"manifest", name});
    EXPECT_EQ(recorded.exitStatus, c.presentWhenRecorded ? 0 : 16) << recorded.err;
    std::ofstream(scratch().path(manifest), std::ios::binary) << recorded.out;
    c.change(scratch().path(name));
    const toolRun run = runTool({"check", manifest});
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.out << run.err;
    EXPECT_EQ(run.out.rfind(name + ": " + c.line, 0), 0u) << run.out;
    if (c.inError.empty()) {
        EXPECT_EQ(run.err, "");
    } else {
        EXPECT_NE(run.err.find(c.inError), std::string::npos) << run.err;
    }
    const toolRun quiet = runTool({"check", "-q", manifest});
    EXPECT_EQ(quiet.out.find(": OK"), std::string::npos) << quiet.out;
    const toolRun status = runTool({"check", "--status", manifest});
    EXPECT_EQ(status.exitStatus, c.exitStatus);
    EXPECT_EQ(status.out + status.err, "");
}

void noChange(const std::string&) {}
void removeFile(const std::string& path) { fs::remove(path); }
void appendByte(const std::string& path) { std::ofstream(path, std::ios::app | std::ios::binary) << 'x'; }
void makeNamed(const std::string& path) { imagebuild::writeFile(path, imagebuild::namedImage("kevro-a.345-67.X/")); }
void makeDirectory(const std::string& path) { fs::create_directory(path); }

INSTANTIATE_TEST_SUITE_P(
    Rows, CheckRow,
    ::testing::Values(
        checkRowCase{"same", true, noChange, 0, "OK\n", ""},
        checkRowCase{"bytes_differ", true, appendByte, 1, "FAILED\n  size: 100 -> 101\n  sha256: \"",
                     "fwdesc: WARNING: 1 of 1 image did NOT match\n"},
        checkRowCase{"now_unreadable", true, removeFile, 16, "FAILED open or read\n",
                     "fwdesc: WARNING: 1 listed file could not be read\n"},
        checkRowCase{"still_missing", false, noChange, 0, "OK\n", ""},
        checkRowCase{"now_readable", false, makeNamed, 1, "FAILED\n  status: -1 -> 0\n", "did NOT match"},
        checkRowCase{"another_reason", false, makeDirectory, 1,
                     "FAILED\n  error: \"missing\" -> \"not a regular file: directory\"\n", "did NOT match"}),
    caseLabel{});

// What a manifest without hashes could not see, one with them does: each
// of these changes leaves the description as it was.
struct unseenChangeCase {
    const char* label;
    bytes before;
    bytes after;
};

bytes withSwappedWords(bytes image, std::size_t at)
{
    std::swap(image[at], image[at + 2]);
    std::swap(image[at + 1], image[at + 3]);
    return image;
}

bytes withTail(bytes image, std::size_t count, std::uint8_t value)
{
    image.insert(image.end(), count, value);
    return image;
}

bytes withChangedTail(bytes image, std::size_t from)
{
    for (std::size_t i = from; i < image.size(); ++i)
        image[i] ^= 0x5A;
    return image;
}

class UnseenChange : public ::testing::TestWithParam<unseenChangeCase> {};

TEST_P(UnseenChange, FailsTheCheck)
{
    const unseenChangeCase& c = GetParam();
    const std::string name = std::string("unseen-") + c.label + ".bin";
    scratch().write(name, c.before);
    const auto recordWith = [&](const std::vector<std::string>& args, const std::string& manifest) {
        const toolRun recorded = runTool(args);
        EXPECT_EQ(recorded.exitStatus, 0) << recorded.err;
        std::ofstream(scratch().path(manifest), std::ios::binary) << recorded.out;
        return recorded.out;
    };
    // As a manifest was before it held the size.
    nlohmann::json described = nlohmann::json::parse(recordWith({"--json", name}, "unseen-described.jsonl"));
    described.erase("size");
    std::ofstream(scratch().path("unseen-described.jsonl"), std::ios::binary) << described.dump() << "\n";
    recordWith({"manifest", name}, "unseen-manifest.jsonl");
    recordWith({"--json", "--sections", "--sha256", name}, "unseen-sections.jsonl");
    scratch().write(name, c.after);

    // The description alone does not tell the change.
    EXPECT_EQ(runTool({"check", "--status", "unseen-described.jsonl"}).exitStatus, 0);
    for (const char* manifest : {"unseen-manifest.jsonl", "unseen-sections.jsonl"}) {
        SCOPED_TRACE(manifest);
        const toolRun run = runTool({"check", manifest});
        EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
        EXPECT_NE(run.out.find(name + ": FAILED\n"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("  sha256: \""), std::string::npos) << run.out;
    }
}

const bytes unseenSectioned = imagebuild::sectionedImage({{0x00010700, 1, imagebuild::patternBytes(3000, 1)},
                                                          {0x0001F5F5, 1, imagebuild::patternBytes(2000, 2)}});
const bytes unseenFixed = imagebuild::fixedHeaderImage(imagebuild::fixedHeader{}, imagebuild::patternBytes(4000, 3));
const bytes unseenNamed = imagebuild::namedImage("kevro-a.345-67.X/", 4000);

INSTANTIATE_TEST_SUITE_P(
    Changes, UnseenChange,
    ::testing::Values(
        unseenChangeCase{"second_section_rebuilt", unseenSectioned,
                         imagebuild::sectionedImage({{0x00010700, 1, imagebuild::patternBytes(3000, 1)},
                                                     {0x0001F5F5, 1, imagebuild::patternBytes(2000, 9)}})},
        unseenChangeCase{"fixed_body_words_swapped", unseenFixed, withSwappedWords(unseenFixed, 600)},
        unseenChangeCase{"named_bytes_after_the_name", unseenNamed, withChangedTail(unseenNamed, 1000)},
        unseenChangeCase{"named_appended", unseenNamed, withTail(unseenNamed, 50000, 7)},
        unseenChangeCase{"fixed_one_byte_appended", unseenFixed, withTail(unseenFixed, 1, 0)}),
    caseLabel{});

// A section that differs shows field by field, its words in hex, never
// as whole arrays.
TEST_F(ToolCheck, ADifferingSectionShowsItsFields)
{
    record({"sectioned.bin"}, true);
    const bytes before = imagebuild::sectionedImage({{0x00010700, 1, bytes(100)}, {0x0001F5F5, 2, bytes(30)}});
    const bytes after = imagebuild::sectionedImage({{0x00010700, 1, bytes(100)}, {0x0001F5F5, 2, bytes(30), true}});
    put("sectioned.bin", after);
    // The second section's header starts after the first section: 16 + 100.
    const auto storedChecksum = [](const bytes& image) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%02X%02X%02X%02X", image[116], image[117], image[118], image[119]);
        return std::string(text);
    };
    const toolRun run = check();
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.out.find("  section 2: storedChecksum " + storedChecksum(before) + " -> " + storedChecksum(after) +
                           "\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("  sections:"), std::string::npos) << run.out;
}

// Lines without a hash are compared by their descriptions, and check says so.
TEST_F(ToolCheck, SaysHowManyLinesHoldNoHash)
{
    record({"named.bin", "sectioned.bin", "short.bin"});
    const toolRun run = check();
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "fwdesc: 2 lines hold no hash: only their descriptions were compared\n");
}

TEST_F(ToolCheck, IgnoreMissingSkipsFilesThatAreGone)
{
    const toolRun recorded = runTool({"manifest", file("named.bin"), file("sectioned.bin")});
    std::ofstream(scratch().path(file("manifest.jsonl")), std::ios::binary) << recorded.out;
    fs::remove(scratch().path(file("named.bin")));
    const toolRun run = check({"--ignore-missing"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, file("sectioned.bin") + ": OK\n");
    EXPECT_EQ(run.err, "");
    fs::remove(scratch().path(file("sectioned.bin")));
    const toolRun none = check({"--ignore-missing"});
    EXPECT_EQ(none.exitStatus, 1);
    EXPECT_NE(none.err.find("no file was verified"), std::string::npos) << none.err;
}

// Recording is not judging: every verdict is recorded with exit 0; a file
// that cannot be read is 16.
TEST_F(ToolCheck, ManifestExitsZeroWhateverTheVerdicts)
{
    put("corrupt.bin", imagebuild::sectionedImage({{0x00010700, 1, bytes(100), true}}));
    put("no-version.bin", imagebuild::namedImage("kevro-x.34-5.Y"));
    const toolRun run = runTool({"manifest", file("corrupt.bin"), file("no-version.bin"), file("short.bin")});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const auto lines = jsonLines(run.out);
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) {
        EXPECT_TRUE(line.contains("size"));
        EXPECT_TRUE(line.contains("sha256"));
    }
    const toolRun missing = runTool({"manifest", file("corrupt.bin"), file("gone.bin")});
    EXPECT_EQ(missing.exitStatus, 16);
    const auto missingLines = jsonLines(missing.out);
    ASSERT_EQ(missingLines.size(), 2u);
    EXPECT_FALSE(missingLines[1].contains("size"));
    EXPECT_FALSE(missingLines[1].contains("sha256"));
}

std::string sha256sumOf(const std::string& path)
{
    std::FILE* pipe = popen(("sha256sum < " + quoted(path)).c_str(), "r");
    std::string out;
    char buffer[256];
    for (std::size_t got; pipe != nullptr && (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, got);
    if (pipe != nullptr)
        pclose(pipe);
    return out.substr(0, out.find(' '));
}

// The digests are sha256sum's, on images of every kind and on a tree of
// hostile names.
TEST(ToolManifest, HashesAreSha256sums)
{
    const fs::path tree = scratch().path("hash-tree");
    fs::create_directories(tree / "sub dir");
    const std::vector<std::pair<std::string, bytes>> files = {
        {"named.bin", imagebuild::namedImage("kevro-a.345-67.X/", 70000)},
        {"sectioned.bin", imagebuild::sectionedImage({{0x00010700, 1, imagebuild::patternBytes(200000, 4)}})},
        {"fixed.bin", imagebuild::fixedHeaderImage(imagebuild::fixedHeader{}, imagebuild::patternBytes(150001, 5))},
        {"corrupt.bin", imagebuild::sectionedImage({{0x00010700, 1, imagebuild::patternBytes(1000, 6), true}})},
        {"wrong magic.bin", imagebuild::fixedHeaderImage([] {
             imagebuild::fixedHeader h;
             h.magic = {1, 2, 3, 4};
             return h;
         }(), imagebuild::patternBytes(70000, 7))},
        {"short.bin", bytes(10)},
        {"empty.bin", bytes()},
        {"sub dir/new\nline.bin", imagebuild::namedImage("kevro-a.345-67.X/")},
        {"sub dir/caf\xE9 \xFF.bin", imagebuild::patternBytes(65536 * 3 + 1, 8)},
        {"sub dir/-dash \\ back\xE2\x80\xA8.bin", imagebuild::patternBytes(5, 9)},
    };
    for (const auto& [name, data] : files)
        imagebuild::writeFile((tree / name).string(), data);
    const toolRun run = runTool({"manifest", "-r", "-j", "3", "hash-tree", FWDESC_SAMPLES_DIR});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    const auto lines = jsonLines(run.out);
    ASSERT_EQ(lines.size(), files.size() + 12); // and the twelve samples
    for (const auto& line : lines) {
        std::string path = line["path"];
        if (line.contains("pathBytes")) {
            ASSERT_TRUE(describing::decodeHexBytes(line["pathBytes"], &path));
        }
        SCOPED_TRACE(path);
        ASSERT_TRUE(line.contains("sha256")) << line.dump();
        const std::string where = fs::path(path).is_absolute() ? path : scratch().path(path);
        EXPECT_EQ(line["sha256"], sha256sumOf(where));
        EXPECT_EQ(line["size"], fs::file_size(where));
    }
}

// A file over 0x7FFFFFFF bytes is not hashed (a call reads no more of a
// file), and its line says why; nothing of it is read for the hash.
TEST(ToolManifest, AFileOverTheBoundIsNotHashed)
{
    const std::string path = scratch().write("huge-named.bin", imagebuild::namedImage("kevro-a.345-67.X/"));
    fs::resize_file(path, std::uint64_t{0x80000000});
    const toolRun run = runTool({"manifest", "huge-named.bin"});
    fs::remove(path);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    const auto lines = jsonLines(run.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_FALSE(lines[0].contains("sha256"));
    EXPECT_EQ(lines[0]["sha256Error"], "over 2147483647 bytes, not hashed");
    EXPECT_EQ(lines[0]["size"], 0x80000000u);
}

// The bytes this process has read so far, by the kernel's count.
std::uint64_t bytesReadByThisProcess()
{
    std::ifstream io("/proc/self/io");
    for (std::string key; io >> key;) {
        std::uint64_t value = 0;
        io >> value;
        if (key == "rchar:")
            return value;
    }
    return 0;
}

// The hash comes from the reading that judges the file: each file is read
// once, whatever its kind and verdict.
TEST(ToolManifest, EachFileIsReadOnce)
{
    if (!fs::exists("/proc/self/io"))
        GTEST_SKIP() << "no /proc/self/io to count the bytes read";
    const std::vector<std::pair<std::string, bytes>> files = {
        {"once-named.bin", imagebuild::namedImage("kevro-a.345-67.X/", 3000000)},
        {"once-sectioned.bin", imagebuild::sectionedImage({{0x00010700, 1, imagebuild::patternBytes(3000000, 1)}})},
        {"once-corrupt.bin",
         imagebuild::sectionedImage({{0x00010700, 1, imagebuild::patternBytes(1000000, 1), true},
                                     {0x00010700, 1, imagebuild::patternBytes(2000000, 1)}})},
        {"once-fixed.bin", imagebuild::fixedHeaderImage(imagebuild::fixedHeader{}, imagebuild::patternBytes(3000000, 2))},
        {"once-wrong-magic.bin", imagebuild::fixedHeaderImage([] {
             imagebuild::fixedHeader h;
             h.magic = {1, 2, 3, 4};
             return h;
         }(), imagebuild::patternBytes(3000000, 3))},
    };
    for (const auto& [name, data] : files) {
        SCOPED_TRACE(name);
        const std::string path = scratch().write(name, data);
        tool::inspectOptions options;
        options.sha256 = tool::makeSha256;
        const std::uint64_t before = bytesReadByThisProcess();
        const tool::fileReport report = describing::inspectFile(path, options);
        const std::uint64_t read = bytesReadByThisProcess() - before;
        EXPECT_EQ(report.sha256, sha256sumOf(path));
        EXPECT_GE(read, data.size());
        EXPECT_LT(read, data.size() + 65536) << "bytes read for " << data.size() << " bytes of file";
    }
}

// A manifest is read a line at a time; a line over 1 MiB, or one that
// is not one JSON object, is refused naming its number, and what the
// message quotes of it is cut at 200 bytes. A device is no manifest.
TEST_F(ToolCheck, ManifestLinesAreBoundedAndWhole)
{
    record({"named.bin"});
    const std::string good = readWhole(scratch().path(file("manifest.jsonl")));
    struct lineCase {
        std::string line;
        std::string message;
    };
    const std::vector<lineCase> cases = {
        {std::string(1024 * 1024 + 1, ' '), ":2: longer than 1 MiB"},
        {std::string("{\"path\":\"a\",\"status\":0}") + '\0' + "trailing", ":2: text after a NUL"},
        {"{\"path\":\"a\",\"status\":0} {}", ":2: not JSON"},
        {"[\"path\", 0]", ":2: not a JSON object"},
        {"{\"path\":\"a\",\"status\":\"0\"}", ":2: no \"status\" integer"},
        {"\"" + std::string(5000, 'q'), ":2: not JSON"},
    };
    // Each is malformed, which --strict refuses; a line over the bound is
    // refused whatever the options.
    for (const lineCase& c : cases) {
        SCOPED_TRACE(c.message);
        std::ofstream(scratch().path(file("manifest.jsonl")), std::ios::binary) << good << c.line << "\n";
        const toolRun run = check({"--strict"});
        EXPECT_EQ(run.exitStatus, 64) << run.err;
        EXPECT_NE(run.err.find("manifest.jsonl" + c.message), std::string::npos) << run.err.substr(0, 500);
        EXPECT_LT(run.err.size(), 600u);
    }
    EXPECT_EQ(runTool({"check", "/dev/zero"}).exitStatus, 66);
    // /dev/null is read, and holds no manifest line.
    const toolRun empty = runTool({"check", "/dev/null"});
    EXPECT_EQ(empty.exitStatus, 64) << empty.err;
    EXPECT_NE(empty.err.find("no well-formed line"), std::string::npos) << empty.err;
}

// ---- build bounds what it reads ------------------------------------------------

TEST(ToolBuild, BodyFilesAreBoundedByTheLargestImage)
{
    const std::size_t mostInASection = tool::maxSectionedImageSize - 16;
    const std::string fits = scratch().write("body-fits.bin", bytes());
    const std::string over = scratch().write("body-over.bin", bytes());
    fs::resize_file(fits, mostInASection);
    fs::resize_file(over, mostInASection + 1);
    const toolRun ok = runTool({"build", "sectioned", "-s", "RTOS:1:@body-fits.bin", "-o", "big.bin"});
    EXPECT_EQ(ok.exitStatus, 0) << ok.err;
    EXPECT_EQ(fs::file_size(scratch().path("big.bin")), tool::maxSectionedImageSize);
    const toolRun refused = runTool({"build", "sectioned", "-s", "RTOS:1:@body-over.bin", "-o", "big.bin"});
    EXPECT_EQ(refused.exitStatus, 64);
    EXPECT_NE(refused.err.find("is over " + std::to_string(mostInASection) + " bytes"), std::string::npos)
        << refused.err;

    const std::string fixedOver = scratch().write("fixed-over.bin", bytes());
    fs::resize_file(fixedOver, tool::maxFixedImageSize - 512 + 1);
    const toolRun fixed = runTool({"build", "fixed", "--body", "fixed-over.bin", "-o", "big.bin"});
    EXPECT_EQ(fixed.exitStatus, 64);
    EXPECT_NE(fixed.err.find("the body of a fixed-header image"), std::string::npos) << fixed.err;
    fs::remove(fixedOver);
}

} // namespace
} // namespace fwdesc::test
