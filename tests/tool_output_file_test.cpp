// The files the tool writes with -o (report, build): written whole through
// a temporary file beside them or not at all, never over a file the run
// reads, and never described by the run's own walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "tool_run.h"

namespace fwdesc::test {
namespace {

using test::operator<<;

// Every file of a folder and its bytes.
std::map<std::string, std::string> folderContents(const std::string& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(scratch().path(folder)))
        files[entry.path().filename().string()] = fs::is_symlink(entry.symlink_status())
                                                      ? "-> " + fs::read_symlink(entry.path()).string()
                                                      : readWhole(entry.path().string());
    return files;
}

// A folder of its own for each case, made afresh.
std::string freshFolder(const std::string& name)
{
    fs::remove_all(scratch().path(name));
    fs::create_directories(scratch().path(name));
    return name;
}

// `text` with each `F/` standing for `folder`.
std::string inFolder(std::string text, const std::string& folder)
{
    for (std::size_t at; (at = text.find("F/")) != std::string::npos;)
        text.replace(at, 1, folder);
    return text;
}

struct refusedCase {
    const char* label;
    std::vector<std::string> args; // run in the folder's parent; the folder is "refused-LABEL"
    std::string message;           // the one line on stderr
};

class RefusedOutput : public ::testing::TestWithParam<refusedCase> {};

// An output that is one of the command's inputs, by any name, is refused
// before anything is written: 64, one line, and every file as it was.
TEST_P(RefusedOutput, LeavesEveryFileAsItWas)
{
    const refusedCase& c = GetParam();
    const std::string folder = freshFolder(std::string("refused-") + c.label);
    scratch().write(folder + "/image.bin", imagebuild::namedImage("kevro-a.345-67.X/"));
    const toolRun described = runTool({"--json", folder + "/image.bin"});
    ASSERT_EQ(described.exitStatus, 0) << described.err;
    std::ofstream(scratch().path(folder + "/lines.jsonl"), std::ios::binary) << described.out;
    std::ofstream(scratch().path(folder + "/list.txt"), std::ios::binary) << folder << "/image.bin\n";
    fs::create_hard_link(scratch().path(folder + "/lines.jsonl"), scratch().path(folder + "/alias.jsonl"));
    fs::create_symlink("image.bin", scratch().path(folder + "/link.bin"));
    const auto before = folderContents(folder);

    std::vector<std::string> args;
    for (const std::string& arg : c.args)
        args.push_back(inFolder(arg, folder));
    const toolRun run = runTool(args);
    EXPECT_EQ(run.exitStatus, 64) << run.err;
    EXPECT_EQ(run.err, "fwdesc: refusing to write over an input: " + inFolder(c.message, folder) + "\n");
    EXPECT_EQ(folderContents(folder), before);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, RefusedOutput,
    ::testing::Values(
        refusedCase{"from_itself",
                    {"report", "--from", "F/lines.jsonl", "-o", "F/lines.jsonl"},
                    "-o F/lines.jsonl is --from F/lines.jsonl"},
        refusedCase{"from_a_hard_link",
                    {"report", "--from", "F/lines.jsonl", "-o", "F/alias.jsonl"},
                    "-o F/alias.jsonl is --from F/lines.jsonl"},
        refusedCase{"a_path", {"report", "F/image.bin", "-o", "F/image.bin"}, "-o F/image.bin is the path F/image.bin"},
        refusedCase{"a_path_through_a_link",
                    {"report", "F/image.bin", "-o", "F/link.bin"},
                    "-o F/link.bin is the path F/image.bin"},
        refusedCase{"the_list",
                    {"report", "--files-from", "F/list.txt", "-o", "F/list.txt"},
                    "-o F/list.txt is --files-from F/list.txt"},
        refusedCase{"a_fixed_body",
                    {"build", "fixed", "--body", "F/image.bin", "-o", "F/image.bin"},
                    "-o F/image.bin is the body file F/image.bin"},
        refusedCase{"a_section_body",
                    {"build", "sectioned", "-s", "RTOS:1:@F/image.bin", "-o", "F/image.bin"},
                    "-o F/image.bin is the body file F/image.bin"}),
    caseLabel{});

// Standard input is the file it was redirected from.
TEST(ToolOutputFile, StandardInputIsTheFileItComesFrom)
{
    const std::string folder = freshFolder("refused-stdin");
    std::ofstream(scratch().path(folder + "/lines.jsonl"), std::ios::binary) << "{}\n";
    const toolRun run =
        runTool({"report", "--from", "-", "-o", folder + "/lines.jsonl"}, inputFrom("< " + folder + "/lines.jsonl"));
    EXPECT_EQ(run.exitStatus, 64) << run.err;
    EXPECT_EQ(run.err, "fwdesc: refusing to write over an input: -o " + folder + "/lines.jsonl is --from -\n");
    EXPECT_EQ(folderContents(folder), (std::map<std::string, std::string>{{"lines.jsonl", "{}\n"}}));
}

// A small tmpfs at `folder`, unmounted at the end of the scope; why not
// when it cannot be had.
class smallTmpfs {
public:
    smallTmpfs(const std::string& folder, const char* size) : path_(scratch().path(folder))
    {
        if (::geteuid() != 0) {
            why_ = "a small tmpfs is mounted for this test, which needs root";
            return;
        }
        const std::string command = "mount -t tmpfs -o size=" + std::string(size) + " tmpfs " + test::quoted(path_) +
                                    " 2>&1";
        std::FILE* pipe = popen(command.c_str(), "r");
        std::string said;
        char buffer[512];
        for (std::size_t got; pipe != nullptr && (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            said.append(buffer, got);
        mounted_ = pipe != nullptr && pclose(pipe) == 0;
        if (!mounted_)
            why_ = "mounting a small tmpfs was refused: " + said;
    }
    ~smallTmpfs()
    {
        if (mounted_)
            std::system(("umount " + test::quoted(path_)).c_str());
    }
    smallTmpfs(const smallTmpfs&) = delete;
    smallTmpfs& operator=(const smallTmpfs&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

private:
    std::string path_;
    bool mounted_ = false;
    std::string why_;
};

struct failedWriteCase {
    const char* label;
    std::vector<std::string> args; // then -o full/out
    int exitStatus;
    bool oldFile; // an old file stands at the output's name
};

class FailedWrite : public ::testing::TestWithParam<failedWriteCase> {};

// A disk that fills while the output is written: the old file is left
// byte for byte as it was (or none stays where there was none), and no
// temporary file behind.
TEST_P(FailedWrite, LeavesTheOldFileAndNoTemporary)
{
    const failedWriteCase& c = GetParam();
    writeImages();
    const std::string folder = freshFolder(std::string("full-") + c.label);
    const smallTmpfs disk(folder, "64k");
    if (!disk.mounted())
        GTEST_SKIP() << disk.why();
    const std::string old = "the old file, as it was\n";
    if (c.oldFile)
        std::ofstream(scratch().path(folder + "/out"), std::ios::binary) << old;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", folder + "/out"});
    const toolRun run = runTool(args);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.err;
    EXPECT_EQ(run.err, "fwdesc: cannot write " + folder + "/out: No space left on device\n");
    const std::map<std::string, std::string> expected =
        c.oldFile ? std::map<std::string, std::string>{{"out", old}} : std::map<std::string, std::string>{};
    EXPECT_EQ(folderContents(folder), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, FailedWrite,
    ::testing::Values(
        // The page (Chart.js within it) is far over 64 KiB; so is the image.
        failedWriteCase{"report_over_an_old_page", {"report", "good-named.bin"}, 73, true},
        failedWriteCase{"report_to_a_new_name", {"report", "good-named.bin"}, 73, false},
        failedWriteCase{"build_over_an_old_image", {"build", "sectioned", "-s", "RTOS:1:100000"}, 1, true}),
    caseLabel{});

// A walk of the folder the page goes to describes the old page, as it
// stands until the new one is whole, and never the run's own temporary
// file; a file that only has a temporary's name is described.
TEST(ToolOutputFile, AWalkOfTheOutputsFolderDescribesTheOldPageAndNotTheTemporary)
{
    const std::string folder = freshFolder("walked");
    const bytes named = imagebuild::namedImage("kevro-a.345-67.X/");
    scratch().write(folder + "/image.bin", named);
    scratch().write(folder + "/page.html", named); // the old page: any file
    scratch().write(folder + "/.page.html.fwdesc-Other1", named);
    runSetup inFolder;
    inFolder.prefix = "cd " + folder + " &&";
    const toolRun run = runTool({"report", "-r", ".", "-o", "./page.html"}, inFolder);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "fwdesc: wrote ./page.html: 3 files, 0 could not be described\n");
    const std::string page = readWhole(scratch().path(folder + "/page.html"));
    for (const char* name : {",\"image.bin\",", ",\"page.html\",", ",\".page.html.fwdesc-Other1\","})
        EXPECT_NE(page.find(name), std::string::npos) << name;
    std::size_t temporaries = 0;
    for (std::size_t at = 0; (at = page.find(".page.html.fwdesc-", at)) != std::string::npos; ++at)
        ++temporaries;
    EXPECT_EQ(temporaries, 1u);
    std::vector<std::string> names;
    for (const auto& [name, data] : folderContents(folder))
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{".page.html.fwdesc-Other1", "image.bin", "page.html"}));
}

// The output is a new file in the old one's place: its mode is the one the
// umask gives a new file, whatever the old one's was; through a symbolic
// link the file it names is replaced and the link stays.
TEST(ToolOutputFile, TakesTheOldFilesPlaceAsANewFile)
{
    const std::string folder = freshFolder("replaced");
    scratch().write(folder + "/old.bin", bytes(10));
    fs::permissions(scratch().path(folder + "/old.bin"), fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink("old.bin", scratch().path(folder + "/link.bin"));
    runSetup umask;
    umask.prefix = "umask 027;";
    const toolRun run = runTool({"build", "named", "kevro-a.345-67.X/", "-o", folder + "/link.bin"}, umask);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(scratch().path(folder + "/link.bin"))));
    struct stat status;
    ASSERT_EQ(::stat(scratch().path(folder + "/old.bin").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    const bytes image = imagebuild::namedImage("kevro-a.345-67.X/");
    EXPECT_EQ(readWhole(scratch().path(folder + "/old.bin")), std::string(image.begin(), image.end()));
    std::vector<std::string> names;
    for (const auto& [name, data] : folderContents(folder))
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"link.bin", "old.bin"}));
}

// A name as long as a name may be (255 bytes) is written too: its
// temporary file's name holds only the first part of it.
TEST(ToolOutputFile, ALongNameIsWrittenThroughAShorterTemporary)
{
    const std::string folder = freshFolder("long-name");
    const std::string name(255, 'n');
    const toolRun run = runTool({"build", "named", "kevro-a.345-67.X/", "-o", folder + "/" + name});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    const bytes image = imagebuild::namedImage("kevro-a.345-67.X/");
    EXPECT_EQ(folderContents(folder), (std::map<std::string, std::string>{{name, std::string(image.begin(), image.end())}}));
}

} // namespace
} // namespace fwdesc::test
