// `fwdesc describe`, run as a user runs it: JSON read back against the
// library's record, the checks behind a verdict, paths and directories,
// the progress line, standard input and lists, quiet and status-only.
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
#include "describe.h"
#include "describing/json_line.h"

namespace fwdesc::test {
namespace {

using test::operator<<;

// Reading each JSON line back gives the library's record field by field.
TEST(ToolJson, MatchesTheLibraryRecord)
{
    // Creates the sample images named below. Tests that use them make this call themselves, so
    // each can be run alone.
    writeImages();
    const std::vector<std::string> files = {"good-named.bin", "good-sectioned.bin",
                                            "corrupt-sectioned.bin", "wrong-magic.bin", "short.bin"};
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), files.begin(), files.end());
    const toolRun run = runTool(args);
    // One parsed object for each line of output. The size is asserted next because the loop
    // indexes `lines` by file number.
    const auto lines = jsonLines(run.out);
    ASSERT_EQ(lines.size(), files.size()) << run.out;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Zeroed first, so that a file which cannot be described still leaves defined values to
        // compare with the JSON.
        fwHdr record{};
        // The library runs in this process on the full scratch path, while the tool was given the
        // bare name. That is why `path` is compared with the name as it was passed and not with
        // the path opened here.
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
        // Checked in both directions: `error` is there when the status is `fwStatusFailed` and
        // absent for any other status, a corrupt image included.
        EXPECT_EQ(j.contains("error"), status == fwStatusFailed);
        // Sectioned images are left out of this check. Their short version is printed as a number,
        // such as 0x00000001 in the line format, so the record's text is not what to expect here.
        if (kind != imageKind::sectioned) {
            EXPECT_EQ(j["versionShort"], fieldText(record.versionShort));
        }
    }
    // The verdict is a list of words, so it is compared with a one-element array. Indexes 2 and 4
    // follow the order of `files`: the corrupt sectioned image and the short one. Reordering that
    // list means changing these too.
    EXPECT_EQ(lines[2]["verdict"], nlohmann::json({"corrupt"}));
    EXPECT_EQ(lines[4]["verdict"], nlohmann::json({"cannot be read"}));
}

TEST(ToolJson, BytesThatAreNotPrintableAreEscaped)
{
    imagebuild::fixedHeader h;
    // Three kinds of byte that need care: two above 0x7F that form one UTF-8 letter, a control
    // byte, and a backslash, which is the escape character itself.
    h.vendor = "caf\xC3\xA9 \x01\\";
    scratch().write("escape.bin", imagebuild::fixedHeaderImage(h));
    const toolRun run = runTool({"--json", "escape.bin"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // Plain ASCII on the wire, and the escapes read back as text.
    for (char c : run.out)
        EXPECT_LT(static_cast<unsigned char>(c), 0x80);
    // After JSON decoding one layer of escapes is left, the tool's own: C3 becomes the four
    // characters \xC3, and the single backslash becomes two, so that a real backslash cannot be
    // mistaken for the start of an escape.
    EXPECT_EQ(jsonLines(run.out).at(0)["vendor"], "caf\\xC3\\xA9 \\x01\\\\");
    // The block output for people uses the same escapes as the JSON, without the second layer that
    // JSON adds.
    const toolRun text = runTool({"escape.bin"});
    EXPECT_NE(text.out.find("caf\\xC3\\xA9 \\x01\\\\"), std::string::npos) << text.out;
}


TEST(ToolSections, NamesTheFailingSectionAndItsOffset)
{
    // The third section is built with the flag that spoils its checksum. The fourth is sound and
    // is there to show that nothing after a bad section is reported.
    scratch().write("sections.bin", imagebuild::sectionedImage({{0x00010700, 1, bytes(100)},
                                                                {0x0001F5F5, 2, bytes(20)},
                                                                {0x0001F6F6, 3, bytes(8), true},
                                                                {0x0001F6F6, 4, bytes(8)}}));
    const toolRun run = runTool({"--json", "--sections", "sections.bin"});
    EXPECT_EQ(run.exitStatus, 8);
    const nlohmann::json j = jsonLines(run.out).at(0);
    ASSERT_EQ(j["sections"].size(), 3u); // the walk stops at the bad one
    EXPECT_EQ(j["sections"][1]["typeName"], "File System");
    // The two sections before it carry 100 + 20 = 120 bytes of payload; the remaining 32 of the
    // 152 bytes are not payload. Changing either payload size moves this offset, which is repeated
    // below for `stop` and for the text output.
    EXPECT_EQ(j["sections"][2]["offset"], 152);
    EXPECT_EQ(j["sections"][2]["verdict"], "checksum mismatch");
    EXPECT_NE(j["sections"][2]["storedChecksum"], j["sections"][2]["computedChecksum"]);
    // `stop` repeats where and why the walk ended, so a reader need not search the sections for
    // the last one.
    EXPECT_EQ(j["stop"]["offset"], 152);
    EXPECT_EQ(j["stop"]["reason"], "checksum mismatch");

    const toolRun text = runTool({"--sections", "sections.bin"});
    EXPECT_NE(text.out.find("offset 152: checksum mismatch"), std::string::npos) << text.out;
}

TEST(ToolSections, GivesTheWordSumOfAFixedHeaderImage)
{
    imagebuild::fixedHeader h;
    // With the balancing switched off the words of the image no longer cancel out, and the sum the
    // tool reports is the 1 expected below.
    h.balanceSum = false;
    scratch().write("sum.bin", imagebuild::fixedHeaderImage(h, bytes(10)));
    const nlohmann::json j = jsonLines(runTool({"--json", "--sections", "sum.bin"}).out).at(0);
    EXPECT_EQ(j["wordSum"], 1);
}

TEST(ToolPaths, FifoAndDirectoryAreReportedWithoutBlocking)
{
    // Opening a FIFO for reading normally waits for a writer, and here none comes. A tool that
    // opened the path before looking at its type would hang this test instead of failing it.
    const std::string fifo = scratch().path("a-fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(scratch().path("a-dir"));
    const toolRun run = runTool({"--json", "a-fifo", "a-dir"});
    // Unreadable entries add 16 to the exit status, and both still get their own line of output.
    EXPECT_EQ(run.exitStatus, 16);
    const auto lines = jsonLines(run.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["error"], "not a regular file");
    EXPECT_EQ(lines[1]["error"], "not a regular file: directory");
    // Taken away so that nothing that reads the scratch directory afterwards can wait on it.
    fs::remove(fifo);
}

TEST(ToolPaths, RecursionSortsByNameAndSkipsLinksUnlessAsked)
{
    const fs::path tree = scratch().path("tree");
    fs::create_directories(tree / "sub");
    // b.bin is written before a.bin so that creation order and name order differ, and the sorted
    // result below cannot come about by writing order.
    imagebuild::writeFile((tree / "b.bin").string(), imagebuild::namedImage("kevro-a.12x-3"));
    imagebuild::writeFile((tree / "a.bin").string(), imagebuild::namedImage("kevro-a.12x-3"));
    imagebuild::writeFile((tree / "sub" / "c.bin").string(), imagebuild::namedImage("kevro-a.12x-3"));
    // Link targets are relative to the directory that holds the link: this one leads to
    // tree/a.bin, and the next, from tree/sub, leads back up to tree itself, which makes a cycle.
    fs::create_symlink("a.bin", tree / "link.bin");
    fs::create_directory_symlink("..", tree / "sub" / "loop");

    auto paths = [](const toolRun& run) {
        std::vector<std::string> out;
        for (const auto& j : jsonLines(run.out))
            out.push_back(j["path"]);
        return out;
    };
    // Without -L both links are left out without a line or an error, and the exit status stays 0.
    const toolRun plain = runTool({"--json", "-r", "tree"});
    EXPECT_EQ(plain.exitStatus, 0) << plain.err;
    EXPECT_EQ(paths(plain), (std::vector<std::string>{"tree/a.bin", "tree/b.bin", "tree/sub/c.bin"}));

    // With -L the file link is described under its own name. The directory link is reported as an
    // entry but not entered, and it alone accounts for the 16. Three jobs must not disturb the
    // order.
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
    // Takes away all permission bits, so opening the file fails for an ordinary user. The
    // directory on the next line is treated the same way, so it cannot be listed.
    fs::permissions(tree / "locked.bin", fs::perms::none);
    fs::permissions(tree / "locked-dir", fs::perms::none);
    ASSERT_EQ(mkfifo((tree / "pipe").c_str(), 0600), 0);
    // A link to itself cannot be resolved however often it is followed. The next link resolves at
    // once, but to a name that does not exist, so the two must give different errors.
    fs::create_symlink("self-loop", tree / "self-loop");
    fs::create_symlink("gone.bin", tree / "dangling");
    // Two hundred ordinary files keep the four jobs busy long enough for the removal to have a
    // chance of falling in the middle of the run.
    for (int i = 0; i < 200; ++i)
        imagebuild::writeFile((tree / ("z" + std::to_string(i) + ".bin")).string(),
                              imagebuild::namedImage("kevro-a.12x-3"));
    // One file disappears while the tool runs (or before it looks at it).
    std::thread remover([&] { fs::remove(tree / "z199.bin"); });
    const toolRun run = runTool({"--json", "-r", "-L", "-j", "4", "hostile"});
    // Joined before any assertion that could return early: leaving the test while the thread is
    // still joinable would end the whole program.
    remover.join();
    fs::permissions(tree / "locked-dir", fs::perms::owner_all); // so the scratch dir can go

    // Root ignores permission bits, so the two locked entries open normally for it and their
    // errors are checked for other users only.
    const bool root = geteuid() == 0;
    // Holds for root too, because the pipe and the two broken links fail whoever runs the test.
    EXPECT_EQ(run.exitStatus, 16) << run.err;
    // Maps each reported path to its error, with an empty string for an entry that was described
    // without one.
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
    // Three outcomes are right for the removed file: no entry if it went before the directory was
    // listed, "missing" if it went between listing and opening, and no error if it was described
    // first. `count` is asked first because `operator[]` would add an empty entry for an absent
    // path.
    if (errors.count("hostile/z199.bin") != 0) {
        EXPECT_TRUE(errors["hostile/z199.bin"] == "" || errors["hostile/z199.bin"] == "missing");
    }
    // The neighbour that nobody removed must still be there, so losing one file does not cost the
    // walk another.
    EXPECT_EQ(errors.count("hostile/z198.bin"), 1u);
}

// By default only a terminal that is not dumb gets the progress line;
// --progress says always or never.
TEST(ToolProgress, ShownOnATerminalOrWhenAsked)
{
    const fs::path tree = scratch().path("progress");
    fs::create_directories(tree);
    for (int i = 0; i < 250; ++i)
        imagebuild::writeFile((tree / (std::to_string(i) + ".bin")).string(), imagebuild::namedImage("kevro-a.123-4"));
    // Here the tool's error output is not a terminal, so by default no progress text may appear in
    // it.
    const toolRun piped = runTool({"-r", "progress"});
    EXPECT_EQ(piped.exitStatus, 0);
    EXPECT_EQ(piped.err.find("files described"), std::string::npos);
    const toolRun always = runTool({"--progress=always", "-r", "progress"});
    EXPECT_NE(always.err.find("250/250 files described"), std::string::npos) << always.err;

    // The checks above have already run by this point; only those that need a terminal are
    // skipped. A status of 0 from the shell means that `script` was found.
    if (std::system("command -v script >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no script(1) to give the tool a terminal";
    const std::string shown = "250/250 files described";
    EXPECT_NE(onTerminal("TERM=xterm", "-r progress").find(shown), std::string::npos);
    // The shorter text is searched for in the negative checks, so that a count of any size would
    // be caught, not just the final 250/250.
    EXPECT_EQ(onTerminal("TERM=dumb", "-r progress").find("files described"), std::string::npos);
    EXPECT_EQ(onTerminal("TERM=xterm", "--progress=never -r progress").find("files described"), std::string::npos);
    // --status silences the progress line even on a terminal that would otherwise get it.
    EXPECT_EQ(onTerminal("TERM=xterm", "--status -r progress").find("files described"), std::string::npos);
}

TEST(ToolPaths, ParallelOutputKeepsTheArgumentOrder)
{
    std::vector<std::string> args = {"--json", "-j", "8"};
    // The first file is the largest, 63 * 4096 = 258048 bytes of payload, and the last has none.
    // With eight jobs the late arguments tend to finish first, so output written on completion
    // would come out in the wrong order.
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
    // Directories and files are both made from the highest number down, the reverse of counting
    // order. Even numbers get an "a" and odd ones a "b", so name order differs from number order
    // as well.
    for (int d = 29; d >= 0; --d) {
        const std::string dir = "dir-" + std::string(d % 2 ? "b" : "a") + std::to_string(d);
        fs::create_directories(tree / dir);
        for (int f = 11; f >= 0; --f) {
            // The payload below is (f * d) % 7 blocks of 4096 bytes, from 0 to 6 blocks. For d =
            // 29 and f = 11 that is 319 % 7 = 4 blocks, or 16384 bytes, so sizes jump about
            // between neighbours.
            const std::string name = "f" + std::to_string(f) + ".bin";
            imagebuild::writeFile((tree / dir / name).string(),
                                  imagebuild::fixedHeaderImage({}, bytes(static_cast<std::size_t>(f * d % 7) * 4096)));
        }
    }
    // `up` leads back to many-dirs and so is a loop, while `again.bin` below leads to an ordinary
    // file in its own directory and can be described.
    fs::create_directory_symlink("..", tree / "dir-a0" / "up");
    fs::create_symlink("f0.bin", tree / "dir-a2" / "again.bin");
    // Name order: dir-a0 < dir-a10 < dir-a12 < ... < dir-b1 < dir-b11 < ...;
    // in each, f0 < f1 < f10 < f11 < f2 < ... (links where their names fall).
    std::vector<std::string> dirs;
    for (int d = 0; d < 30; ++d)
        dirs.push_back("dir-" + std::string(d % 2 ? "b" : "a") + std::to_string(d));
    // A plain byte-wise sort, which is the order the tool must produce. Numbers are not compared
    // as numbers, so dir-a10 comes before dir-a2.
    std::sort(dirs.begin(), dirs.end());
    for (const std::string& dir : dirs) {
        std::vector<std::string> names;
        for (int f = 0; f < 12; ++f)
            names.push_back("f" + std::to_string(f) + ".bin");
        if (dir == "dir-a0")
            names.push_back("up");
        if (dir == "dir-a2")
            names.push_back("again.bin");
        // Sorted with the extension included: f1.bin comes before f10.bin because "." is a lower
        // byte than "0". The links are added before the sort, which puts again.bin first and up
        // last.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names)
            expected.push_back("many-dirs/" + dir + "/" + name);
    }
    // The same list without the two links: 30 * 12 = 360 paths, against 362 in `expected`.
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
    // Holds the whole output of the run before, empty on the first pass. Comparing 3 jobs with 1
    // and then 16 with 3 shows that all three runs agree byte for byte, not just in their paths.
    std::string previous;
    for (const char* jobs : {"1", "3", "16"}) {
        SCOPED_TRACE(jobs);
        const toolRun followed = runTool({"--json", "-r", "-L", "-j", jobs, "many-dirs"});
        // The 16 comes from the loop at dir-a0/up; the other entries are sound.
        EXPECT_EQ(followed.exitStatus, 16) << followed.err;
        EXPECT_EQ(paths(followed), expected);
        if (!previous.empty()) {
            EXPECT_EQ(followed.out, previous);
        }
        previous = followed.out;
        EXPECT_NE(followed.err.find("many-dirs/dir-a0/up: directory loop"), std::string::npos) << followed.err;
    }
}


// ---- Input from scripts --------------------------------------------------------

// `-` is standard input, whatever it is: a pipe, a regular file, empty.
TEST(ToolInput, DashDescribesStandardInput)
{
    writeImages();
    // The same image described by name, as the reference that both ways of standard input must
    // match.
    const nlohmann::json direct = jsonLines(runTool({"--json", "corrupt-sectioned.bin"}).out).at(0);
    runSetup fromFile = inputFrom("< corrupt-sectioned.bin");
    runSetup fromPipe;
    fromPipe.prefix = "cat corrupt-sectioned.bin | ";
    // Cleared so that the pipe in the prefix is what the tool reads; in a shell, a redirection on
    // the command would win over the pipe.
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
    // Empty input is not a special case: it is reported like any file that is too short to hold an
    // image.
    const toolRun empty = runTool({"--json", "-"}, inputFrom("</dev/null"));
    EXPECT_EQ(empty.exitStatus, 16);
    EXPECT_EQ(jsonLines(empty.out).at(0)["error"], "too short");
}

// A pipe is spooled to a file without a name: nothing is left behind.
TEST(ToolInput, SpoolLeavesNoFile)
{
    writeImages();
    // A temporary directory of its own, empty at the start, so that anything the tool leaves there
    // shows up in the last check.
    const std::string tmp = scratch().path("spool-tmp");
    fs::create_directories(tmp);
    runSetup setup;
    // TMPDIR is exported in a command of its own. Written directly before `cat` it would apply to
    // `cat` alone and not reach the tool at the other end of the pipe.
    setup.prefix = "export TMPDIR=" + quoted(tmp) + "; cat good-sectioned.bin | ";
    setup.input = "";
    // A pipe can be read only once, so the second `-` has to come from what was kept of the first.
    // The named file in between shows that other work does not disturb it.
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
    // A name with a newline in it cannot be written in a list of lines; only the NUL-separated
    // form can carry it.
    const std::string odd = "odd name\nwith a newline.bin";
    scratch().write(odd, imagebuild::namedImage("kevro-a.345-67.X/"));
    // The blank line in the middle must be skipped and not taken as an empty path, so two results
    // are expected below.
    std::ofstream(scratch().path("list.txt")) << "good-named.bin\n\ncorrupt-sectioned.bin\n";
    {
        // The braces close the stream, and so flush it, before the tool reads the list. The NULs
        // are written as single characters because a string literal would stop at one.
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
    // The name given as an argument comes first and the list's names after it, although
    // --files-from stands earlier on the command line.
    EXPECT_EQ(paths(nul), (std::vector<std::string>{"good-named.bin", "good-sectioned.bin", odd}));

    // The report takes the same lists: both files in its page's rows (a
    // folder, a name, a record), in order.
    const toolRun page = runTool({"report", "--files-from", "list.txt", "-o", "-"});
    EXPECT_EQ(page.exitStatus, 8) << page.err;
    // The quotes and commas around the name match it as the middle field of a row, not as text
    // elsewhere in the page.
    const std::size_t named = page.out.find(",\"good-named.bin\",");
    const std::size_t corrupt = page.out.find(",\"corrupt-sectioned.bin\",");
    // Both names must be found before their positions are compared: `npos` is the largest value,
    // so a missing second name would pass the less-than check.
    EXPECT_NE(named, std::string::npos);
    EXPECT_NE(corrupt, std::string::npos);
    EXPECT_LT(named, corrupt);
}

// A list is read as the walk reaches it, an entry at a time: an entry
// over 64 KiB, or one holding a NUL, is refused naming its number, and a
// device that never ends is no list.
TEST(ToolInput, ListsAreBoundedAndNoDevice)
{
    writeImages();
    // The second entry is 64 * 1024 + 1 = 65537 bytes, one more than is allowed, with a good name
    // on each side of it.
    std::ofstream(scratch().path("long-list.txt"))
        << "good-named.bin\n" << std::string(64 * 1024 + 1, 'x') << "\ngood-named.bin\n";
    const toolRun tooLong = runTool({"--json", "--files-from", "long-list.txt"});
    EXPECT_EQ(tooLong.exitStatus, 64) << tooLong.err;
    EXPECT_NE(tooLong.err.find("long-list.txt:2: longer than 64 KiB"), std::string::npos) << tooLong.err;
    // The entry before the bad one has already been described and keeps its line; the good name
    // after it is not reached.
    EXPECT_EQ(jsonLines(tooLong.out).size(), 1u);
    // A path ends at its first NUL when opened: an entry of a list of
    // lines that holds one is refused, never opened as the part before it.
    {
        std::ofstream nul(scratch().path("nul-list.txt"), std::ios::binary);
        // Cut at its NUL, the second entry would read as good-named.bin, a file that exists, so
        // opening it would appear to succeed.
        nul << "good-named.bin\n" << "good-named.bin" << '\0' << "/../short.bin\n" << "good-named.bin\n";
    }
    const toolRun holdsNul = runTool({"--json", "--files-from", "nul-list.txt"});
    EXPECT_EQ(holdsNul.exitStatus, 64) << holdsNul.err;
    EXPECT_EQ(holdsNul.err, "fwdesc: nul-list.txt:2: holds a NUL (a NUL-separated list needs -0)\n");
    EXPECT_EQ(jsonLines(holdsNul.out).size(), 1u);

    // With -0 this device would give empty entries without end, so it has to be refused by its
    // type and not by reading it.
    const toolRun zero = runTool({"-0", "--files-from", "/dev/zero"});
    EXPECT_EQ(zero.exitStatus, 66) << zero.err;
    EXPECT_NE(zero.err.find("a device"), std::string::npos) << zero.err;
    // /dev/null is a device as well, but it counts as an empty list: success, with nothing
    // printed.
    const toolRun none = runTool({"--files-from", "/dev/null"});
    EXPECT_EQ(none.exitStatus, 0) << none.err;
    EXPECT_EQ(none.out, "");
    // Down a pipe the list cannot be counted first: the progress line
    // shows the files done.
    runSetup piped;
    // The doubled backslashes leave \n in the shell command, which `printf` there turns into line
    // ends.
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
    // The exit status is a set of bits, 8 for the corrupt image and 16 for the unreadable one, 24
    // together. Hiding the good file's line does not change it.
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
    // Even the unreadable file leaves no message with --status; a script learns of it from the
    // exit status alone.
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
    // 8 and 16 are the corrupt and the unreadable bits, as in the quiet test. The 1 is not seen
    // with those two files, so it comes from the wrong magic or the bad name.
    EXPECT_EQ(run.exitStatus, 1 | 8 | 16);
    // The letters beside a product code follow the kind of image. For the named image 0x4B455652
    // reads from the highest byte down, 4B 45 56 52, KEVR; for the fixed header 0x4C4E4156 reads
    // from the lowest byte up, 56 41 4E 4C, VANL. The code 0x00000001 has no printable letters, so
    // none are shown.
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
    // `args` is taken by value, so the two files can be added behind the options without touching
    // the caller's list.
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.end(), files.begin(), files.end());
        return runTool(args).out;
    };
    EXPECT_EQ(run({"-q"}), "corrupt-sectioned.bin: sectioned; corrupt; product 0x00000001; version 0x00000001\n");
    // `rfind` with position 0 can match only at the very start, so this asks whether the output
    // begins with the block of the corrupt file, with nothing about the good one before it.
    EXPECT_EQ(run({"-q", "--format=block"}).rfind("corrupt-sectioned.bin\n  kind         sectioned\n", 0), 0u);
    EXPECT_EQ(jsonLines(run({"-q", "--format=json"})).size(), 1u);
    EXPECT_EQ(jsonLines(run({"-q", "--json"})).size(), 1u);
    EXPECT_EQ(run({"--format=json"}), run({"--json"}));
    // One line has no room for a list of sections, so the combination is refused as wrong usage,
    // with the same 64 as the unknown format below.
    EXPECT_EQ(runTool({"--format=line", "--sections", "good-named.bin"}).exitStatus, 64);
    EXPECT_EQ(runTool({"--format=table", "good-named.bin"}).exitStatus, 64);
}

// The words a fixed header holds are the file's bytes, shown beside the
// value so that they read against a hex dump of the file.
TEST(ToolFormats, FixedHeaderWordsShowTheFileBytes)
{
    writeImages();
    const std::string image = readWhole(scratch().path("wrong-magic.bin"));
    // Builds the expected text from the file itself, so the check does not depend on how the tool
    // orders a word's bytes. It reads `at` to `at + 3`, which must lie inside the image. The casts
    // keep a byte above 0x7F from being widened to a negative number and printed with eight
    // digits.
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
    // The word at offset 20 is matched by its bytes and the line end alone, without its field name
    // or value.
    EXPECT_NE(out.find(fileBytes(20) + "\n"), std::string::npos) << out;
    // Words of the other kinds are numbers the readers composed: no bytes.
    EXPECT_EQ(runTool({"good-sectioned.bin", "good-named.bin"}).out.find("(bytes"), std::string::npos);
}

// Errors say what to do about them.
TEST(ToolFormats, ErrorsSayWhatToDo)
{
    writeImages();
    // Directories only, with no file at any depth. The same tree serves for the hint without -r
    // and for the note about an empty walk with it.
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
    // Finding nothing is not a failure: the status stays 0 and the user gets a note on the error
    // output, which --status below suppresses.
    EXPECT_EQ(empty.exitStatus, 0);
    EXPECT_EQ(empty.err, "fwdesc: hint-dir: holds no file to describe\n");
    EXPECT_EQ(runTool({"-r", "--status", "hint-dir"}).err, "");

    const toolRun create = runTool({"build", "named", "kevro-a.345-67.X/", "-o", "no/such/dir/x.bin"});
    // The message has the same form for both commands, but the status differs: 1 when `build`
    // cannot create its file and 73 when `report` cannot.
    EXPECT_EQ(create.exitStatus, 1);
    EXPECT_EQ(create.err, "fwdesc: cannot create no/such/dir/x.bin: No such file or directory\n");
    const toolRun page = runTool({"report", "good-named.bin", "-o", "no/such/dir/x.html"});
    EXPECT_EQ(page.exitStatus, 73);
    EXPECT_EQ(page.err, "fwdesc: cannot create no/such/dir/x.html: No such file or directory\n");
}

// ---- JSON paths and the product code's letters -------------------------------

struct pathCase {
    // Names the case in the test's own name, where gtest accepts only letters, digits and
    // underscores, and wants each name once.
    const char* label;
    std::string bytes;
    std::string text;     // what `path` reads back as
    // Two lower-case digits for each byte of the whole path, not only for the bytes that are not
    // valid text.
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
    // Where hex is expected, decoding it must give back the exact path, since the replaced text no
    // longer can. Where none is expected, the text is the path itself.
    if (!c.bytesHex.empty()) {
        ASSERT_TRUE(describing::decodeHexBytes(path.bytesHex, &decoded));
        EXPECT_EQ(decoded, c.bytes);
    }
}

// The replacement character U+FFFD, written as its three UTF-8 bytes.
const std::string replacement = "\xEF\xBF\xBD";

// Each byte that is not part of valid UTF-8 is replaced by itself, so a cut sequence of two bytes
// gives two replacements and not one. C0 AF is an overlong "/", ED A0 80 would be the surrogate
// U+D800, and F4 90 80 80 would be U+110000, one past the last code point. These paths have to
// keep their bytes in hex.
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
    // E9 on its own is not valid UTF-8. The test needs a file system that stores names as plain
    // bytes and accepts this one.
    const std::string latin1 = "caf\xE9.bin";
    scratch().write(utf8, imagebuild::namedImage("kevro-a.345-67.X/"));
    scratch().write(latin1, imagebuild::namedImage("kevro-a.345-67.X/"));
    const toolRun run = runTool({"--json", utf8, latin1});
    // Both files were opened by their real bytes; the replacement text is made for the output and
    // does not name a file on disk.
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    const auto lines = jsonLines(run.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["path"], utf8);
    EXPECT_FALSE(lines[0].contains("pathBytes"));
    // Unlike the header fields, whose bytes above 0x7F are escaped, a path that is valid UTF-8
    // goes out as it is.
    EXPECT_NE(run.out.find(utf8), std::string::npos); // not escaped on the wire
    EXPECT_EQ(lines[1]["path"], "caf" + replacement + ".bin");
    // The file name byte by byte: 63 61 66 is "caf", e9 the byte that was replaced, and 2e 62 69
    // 6e is ".bin".
    EXPECT_EQ(lines[1]["pathBytes"], "636166e92e62696e");
}

TEST(ToolJson, ProductCodeTextWhenPrintable)
{
    writeImages();
    const auto lines = jsonLines(runTool({"--json", "good-named.bin", "good-sectioned.bin", "wrong-magic.bin"}).out);
    ASSERT_EQ(lines.size(), 3u);
    // The key is there only when the code reads as letters. The two kinds of image take them from
    // opposite ends of the number, as the line format shows, so a change to one order must leave
    // the other alone.
    EXPECT_EQ(lines[0]["productCodeText"], "KEVR");
    EXPECT_FALSE(lines[1].contains("productCodeText")); // product number 1
    EXPECT_EQ(lines[2]["productCodeText"], "VANL");
}

} // namespace
} // namespace fwdesc::test
