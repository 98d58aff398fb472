// The fwdesc tool, run as a user runs it: command lines and their exit
// status and output, JSON read back against the library's record, and the
// build -> describe round trip.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <thread>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "describe.h"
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

// Runs the tool in the scratch directory, bounded in time so a tool that
// blocks fails the test instead of hanging it.
toolRun runTool(const std::vector<std::string>& args)
{
    std::string command = "cd " + quoted(scratch().path("")) + " && timeout 60 " + quoted(FWDESC_TOOL_PATH);
    for (const auto& arg : args)
        command += " " + quoted(arg);
    const std::string errPath = scratch().path("tool-stderr.txt");
    command += " 2>" + quoted(errPath) + " </dev/null";
    std::FILE* pipe = popen(command.c_str(), "r");
    toolRun run{-1, {}, {}};
    if (pipe == nullptr)
        return run;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.out.append(buffer, got);
    const int status = pclose(pipe);
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.err = readWhole(errPath);
    return run;
}

std::vector<nlohmann::json> jsonLines(const std::string& out)
{
    std::vector<nlohmann::json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line));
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
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandLine,
    ::testing::Values(
        commandCase{"version", {"--version"}, 0, "fwdesc " FWDESC_VERSION, ""},
        commandCase{"help", {"--help"}, 0, "describe", ""},
        commandCase{"no_arguments", {}, 64, "", ""},
        commandCase{"describe_without_paths", {"describe"}, 64, "", ""},
        commandCase{"unknown_option", {"--bogus", "good-named.bin"}, 64, "", ""},
        commandCase{"bad_jobs", {"-j", "0", "good-named.bin"}, 64, "", ""},
        commandCase{"good_named", {"good-named.bin"}, 0, "verdict      ok", ""},
        commandCase{"describe_word", {"describe", "good-sectioned.bin"}, 0, "Vantrell KZ", ""},
        commandCase{"bits_combine", {"good-named.bin", "corrupt-sectioned.bin", "wrong-magic.bin"},
                    fwStatusCorrupt | fwStatusBadFormat, "bad format", ""},
        commandCase{"missing_file", {"good-named.bin", "no-such.bin"}, 16, "cannot be read: missing",
                    "no-such.bin: missing"},
        commandCase{"too_short", {"short.bin"}, 16, "too short", "short.bin: too short"},
        commandCase{"name_without_version", {"bad-name.bin"}, 16, "kind         named", "no version"},
        commandCase{"directory_without_r", {"."}, 16, "not a regular file", ""},
        commandCase{"unknown_section_type", {"build", "sectioned", "-s", "Nope", "-o", "x.bin"}, 64, "",
                    "unknown section type"},
        commandCase{"body_twice", {"build", "fixed", "--body-size", "1", "--body", "f", "-o", "x.bin"}, 64,
                    "", ""},
        commandCase{"build_without_output", {"build", "named", "kevro-a.1"}, 64, "", ""},
        commandCase{"build_into_missing_dir", {"build", "named", "kevro-a.1", "-o", "no/such/dir/x"}, 1,
                    "", "cannot create"}),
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
                      {"corrupt"}}),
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

// Only a terminal on stderr gets the progress line; scripts never do.
TEST(ToolProgress, ShownOnATerminalOnly)
{
    const fs::path tree = scratch().path("progress");
    fs::create_directories(tree);
    for (int i = 0; i < 250; ++i)
        imagebuild::writeFile((tree / (std::to_string(i) + ".bin")).string(), imagebuild::namedImage("kevro-a.123-4"));
    const toolRun piped = runTool({"-r", "progress"});
    EXPECT_EQ(piped.exitStatus, 0);
    EXPECT_EQ(piped.err.find("files described"), std::string::npos);

    if (std::system("command -v script >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no script(1) to give the tool a terminal";
    // script(1) runs the tool on a pseudo-terminal; its stdout goes away.
    const std::string inner = quoted(FWDESC_TOOL_PATH) + " -r progress >/dev/null";
    const std::string command = "cd " + quoted(scratch().path("")) + " && timeout 60 script -qec " +
                                quoted(inner) + " /dev/null </dev/null";
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string screen;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        screen.append(buffer, got);
    pclose(pipe);
    EXPECT_NE(screen.find("250/250 files described"), std::string::npos) << screen;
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

} // namespace
} // namespace fwdesc::test
