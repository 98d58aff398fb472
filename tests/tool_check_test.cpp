// `fwdesc manifest` and `fwdesc check`: a manifest that manifest (or
// describe --json) wrote, against the files as they are now; the hashes
// against sha256sum's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "describing/input_lines.h"
#include "describing/inspect_file.h"
#include "describing/json_line.h"
#include "describing/sha256.h"
#include "tool_run.h"

namespace fwdesc::test {
namespace {

using test::operator<<;

// ---- check: a manifest against the files now -----------------------------------

class ToolCheck : public ::testing::Test {
protected:
    // Each test works in a directory named after itself, so files that one test changes or removes
    // cannot disturb another. The directory name stays relative to the scratch directory, and the
    // tool is given the same relative names.
    void SetUp() override
    {
        dir_ = "check-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(scratch().path(dir_));
        put("named.bin", imagebuild::namedImage("kevro-a.345-67.X/"));
        // The first section has a body of 100 bytes and the second one of 30. Leaving out the
        // trailing flag gives good sections; the tests below pass true there to make a section
        // corrupt.
        put("sectioned.bin", imagebuild::sectionedImage({{0x00010700, 1, bytes(100)}, {0x0001F5F5, 2, bytes(30)}}));
        put("short.bin", bytes(10));
    }
    // Gives the relative name, which is also how the tool prints the file. To touch the file
    // itself a test must wrap it in scratch().path().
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
        // The exit status is not looked at, so a list that holds short.bin, which is recorded as a
        // failure, can be written like any other.
        const toolRun run = runTool(args);
        jsonLines(run.out);
        // The stream is a temporary, destroyed at the end of the statement, so the manifest is
        // flushed and closed before check() starts the tool on it.
        std::ofstream(scratch().path(file("manifest.jsonl")), std::ios::binary) << run.out;
    }
    toolRun check(std::vector<std::string> extra = {}) const
    {
        // The caller's options end up between the subcommand and the manifest: {"-q"} becomes
        // check, -q, manifest.jsonl. The vector is taken by value, so it can be extended in place.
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
    // Exit 0 means that nothing differs from the record, not that every image is good: short.bin
    // failed when it was recorded, fails the same way now, and so counts as OK.
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_EQ(run.out, file("named.bin") + ": OK\n" + file("sectioned.bin") + ": OK\n" + file("short.bin") +
                           ": OK\n");
    EXPECT_EQ(check({"--quiet"}).out, "");
}

TEST_F(ToolCheck, NamesEachChangedFieldWithOldAndNewValue)
{
    record({"named.bin", "sectioned.bin"});
    // Only the flag on the second section differs from the image SetUp wrote. Sizes and section
    // numbers stay the same, so the change shows as a status going from 0 to 8 and a verdict going
    // from ok to corrupt.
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
    // With --status the exit status is the whole answer. It must stay 1 although nothing is
    // printed, since a script would have nothing else to go by.
    const toolRun status = check({"--status"});
    EXPECT_EQ(status.exitStatus, 1);
    EXPECT_EQ(status.out, "");
}

TEST_F(ToolCheck, ExitStatusTellsChangedFromUnreadable)
{
    record({"named.bin", "sectioned.bin", "short.bin"});
    fs::remove(scratch().path(file("named.bin")));
    const toolRun gone = check();
    // A file that cannot be read sets bit 16 and a changed one sets bit 1. Here short.bin fails as
    // recorded and sectioned.bin is unchanged, so 16 stands alone.
    EXPECT_EQ(gone.exitStatus, 16) << gone.out;
    EXPECT_NE(gone.out.find(file("named.bin") + ": FAILED open or read\n"), std::string::npos) << gone.out;
    EXPECT_NE(gone.err.find("fwdesc: " + file("named.bin") + ": missing\n"), std::string::npos) << gone.err;

    put("short.bin", imagebuild::namedImage("kevro-a.345-67.X/")); // a failure that no longer recurs
    // named.bin is still missing, which gives 16, and short.bin can now be described, which counts
    // as a change and gives 1. The bits add up to 17, so neither outcome hides the other.
    EXPECT_EQ(check().exitStatus, 17);
}

TEST_F(ToolCheck, ReopensAPathByItsBytes)
{
    // The byte E9 followed by a dot is not valid UTF-8, so a JSON string cannot carry this name
    // exactly. The check can find the file again only if the record keeps the path's raw bytes as
    // well.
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
    // --status also silences the complaints about malformed lines on stderr, not just the results
    // on stdout.
    EXPECT_EQ(check({"--status"}).err, "");

    // Both lines are malformed, the second because an empty object has no path. With nothing left
    // to check, the run is refused with 64 even without --strict, rather than passing with no file
    // compared.
    std::ofstream(scratch().path(file("manifest.jsonl")), std::ios::binary) << "not json\n{}\n";
    const toolRun none = check();
    EXPECT_EQ(none.exitStatus, 64);
    EXPECT_NE(none.err.find("no well-formed line"), std::string::npos) << none.err;
}

// A recorded line nested deeper than 64 levels (the lines the tool writes
// nest 3 deep) is a malformed line for every reader of lines, however deep
// it goes within the 1 MiB a line may have; 64 levels are read.
TEST_F(ToolCheck, ALineNestedDeeperThan64LevelsIsMalformed)
{
    record({"named.bin"});
    std::string good = readWhole(scratch().path(file("manifest.jsonl")));
    // The line end has to go because nested() cuts off the last character, which must be the
    // closing brace of the object.
    good.pop_back(); // the line end
    // The described line, with a key "x" holding arrays: `depth` levels in all.
    const auto nested = [&](std::size_t depth) {
        // The object itself is the first level, so depth - 1 arrays go inside it: nested(64) holds
        // 63 opening and 63 closing brackets. The final brace replaces the one cut off.
        return good.substr(0, good.size() - 1) + ",\"x\":" + std::string(depth - 1, '[') +
               std::string(depth - 1, ']') + "}";
    };
    std::ofstream(scratch().path(file("manifest.jsonl")), std::ios::binary) << nested(64) << "\n";
    const toolRun deepest = check();
    // Exit 1 shows that the line was read and compared. The added key x has no counterpart in the
    // fresh description, so it is reported as a change to (none); a malformed line would have been
    // skipped instead.
    EXPECT_EQ(deepest.exitStatus, 1) << deepest.err;
    EXPECT_EQ(deepest.out, file("named.bin") + ": FAILED\n  x: " + std::string(63, '[') + std::string(63, ']') +
                               " -> (none)\n");
    EXPECT_EQ(deepest.err.find("improperly formatted"), std::string::npos) << deepest.err;

    // 65 is the first depth past the limit. 200000 gives a line of roughly 400 KB, deep enough to
    // trouble a parser that recurses for each level, yet short enough that the length bound is not
    // what refuses it.
    for (const std::size_t depth : {std::size_t{65}, std::size_t{200000}}) {
        SCOPED_TRACE(depth);
        const std::string line = nested(depth);
        ASSERT_LT(line.size(), describing::maxManifestLine);
        // The good line follows the nested one, so the exit status 0 and the single OK below prove
        // that reading went on after the refusal.
        std::ofstream(scratch().path(file("manifest.jsonl")), std::ios::binary) << line << "\n" << good << "\n";
        const std::string refused = "manifest.jsonl:1: nested deeper than 64 levels\n";
        const toolRun checked = check();
        EXPECT_EQ(checked.exitStatus, 0) << checked.err.substr(0, 500);
        EXPECT_EQ(checked.out, file("named.bin") + ": OK\n");
        EXPECT_NE(checked.err.find(refused), std::string::npos) << checked.err.substr(0, 500);
        EXPECT_NE(checked.err.find("fwdesc: WARNING: 1 line is improperly formatted\n"), std::string::npos);
        // The report command reads the same manifest and must refuse the same line with the same
        // message, then count just the one good file.
        const toolRun page = runTool({"report", "--from", file("manifest.jsonl"), "-o", file("deep.html")});
        EXPECT_EQ(page.exitStatus, 0) << page.err.substr(0, 500);
        EXPECT_NE(page.err.find(refused), std::string::npos) << page.err.substr(0, 500);
        EXPECT_NE(page.err.find(": 1 files, 0 could not be described\n"), std::string::npos) << page.err.substr(0, 500);
    }
}

// No path holds a NUL, and one opened would be the part before the NUL:
// a manifest line whose path, or whose path's bytes, hold one is
// malformed, and nothing is opened for it.
TEST_F(ToolCheck, APathHoldingANulIsMalformed)
{
    record({"named.bin"});
    const std::string good = readWhole(scratch().path(file("manifest.jsonl")));
    // The part before the NUL names a file that exists. Were the path cut at the NUL, this file
    // would be opened and the line would give a result of its own, which the comparison with a
    // single OK line would show.
    const std::string beforeNul = file("named.bin");
    struct nulCase {
        const char* message;
        std::function<void(nlohmann::ordered_json&)> change;
    };
    const std::vector<nulCase> cases = {
        {":1: the path holds a NUL\n",
         [&](nlohmann::ordered_json& line) { line["path"] = beforeNul + std::string(1, '\0') + "/../other"; }},
        {":1: \"pathBytes\" holds a NUL\n",
         [&](nlohmann::ordered_json& line) {
             std::string hex;
             // The cast keeps a byte of 0x80 or more from being sign-extended on platforms where
             // char is signed. Each byte then gives exactly two digits, which with the terminator
             // fill the three characters of the buffer.
             for (const char c : beforeNul) {
                 char two[3];
                 std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
                 hex += two;
             }
             line["pathBytes"] = hex + "00" + "2f2e2e2f6f74686572"; // "/../other"
         }},
    };
    for (const nulCase& c : cases) {
        SCOPED_TRACE(c.message);
        // Parsed afresh for each case, so that the altered path of the first case does not carry
        // over into the second.
        nlohmann::ordered_json line = nlohmann::ordered_json::parse(good);
        c.change(line);
        std::ofstream(scratch().path(file("manifest.jsonl")), std::ios::binary) << line.dump() << "\n" << good;
        const toolRun run = check();
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(run.out, file("named.bin") + ": OK\n");
        EXPECT_NE(run.err.find("manifest.jsonl" + std::string(c.message)), std::string::npos) << run.err;
        EXPECT_EQ(check({"--strict"}).exitStatus, 64);
    }
}

// ---- manifest and check: the bytes, proven --------------------------------------

// The table of what check prints and which exit bit it sets, row by row,
// on manifests that `fwdesc manifest` wrote.
struct checkRowCase {
    // The label names the test case, the image and the manifest, so it must be unique among the
    // rows and made of letters, digits and underscores, as GoogleTest requires of parameter names.
    const char* label;
    bool presentWhenRecorded;
    std::function<void(const std::string& path)> change; // applied between manifest and check
    int exitStatus;
    // Compared as a prefix of the output, so a row can stop in the middle of a line: bytes_differ
    // ends at the opening quote of the hash and need not state the digest.
    std::string line;    // the file's line and what follows it
    std::string inError; // on stderr ("" for empty stderr)
};

class CheckRow : public ::testing::TestWithParam<checkRowCase> {};

TEST_P(CheckRow, PrintsItsLineAndSetsItsBit)
{
    const checkRowCase& c = GetParam();
    const std::string name = std::string("row-") + c.label + ".bin";
    const std::string manifest = std::string("row-") + c.label + ".jsonl";
    // The now_readable and another_reason rows leave something at this path. If the tests are
    // repeated within one process the scratch directory is the same, and a leftover would break
    // the rows that record a missing file. An empty directory is removed too.
    fs::remove(scratch().path(name));
    if (c.presentWhenRecorded)
        scratch().write(name, imagebuild::namedImage("kevro-a.345-67.X/", 100));
    const toolRun recorded = runTool({"manifest", name});
    // A missing file still gets a manifest line, with 16 as the exit status. The rows that start
    // without a file need that line, because check compares the recorded reason with the present
    // one.
    EXPECT_EQ(recorded.exitStatus, c.presentWhenRecorded ? 0 : 16) << recorded.err;
    std::ofstream(scratch().path(manifest), std::ios::binary) << recorded.out;
    c.change(scratch().path(name));
    const toolRun run = runTool({"check", manifest});
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.out << run.err;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test: the file's line must come first, with nothing printed before it.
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
// Turns the recorded image of 100 bytes into one of 101, the sizes that the bytes_differ row
// expects. Append mode leaves the existing bytes as they were.
void appendByte(const std::string& path) { std::ofstream(path, std::ios::app | std::ios::binary) << 'x'; }
void makeNamed(const std::string& path) { imagebuild::writeFile(path, imagebuild::namedImage("kevro-a.345-67.X/")); }
// Puts something at the path that exists but is not a file. The file was unreadable before and
// still is, yet the reason differs, so check reports a change with 1 and not an unreadable file
// with 16.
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

// Exchanges two neighbouring 16-bit words: bytes a b c d at the offset become c d a b. The length
// and the sum of the words stay the same, so a plain sum cannot tell the change. The image must
// reach at least four bytes past the offset.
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

// XOR with a nonzero value changes every byte from the offset on, so no byte there can stay the
// same by chance. The length and everything before the offset are kept.
bytes withChangedTail(bytes image, std::size_t from)
{
    for (std::size_t i = from; i < image.size(); ++i)
        image[i] ^= 0x5A;
    return image;
}

class UnseenChange : public ::testing::TestWithParam<unseenChangeCase> {};

// Records the first image in three ways, replaces the file, and checks each record. The one
// without size or hash must still pass, which proves that the description cannot see the change;
// the two with a hash must fail.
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
    // The cases that append bytes would otherwise be given away by the size, and the check with
    // this manifest must pass for them too.
    described.erase("size");
    std::ofstream(scratch().path("unseen-described.jsonl"), std::ios::binary) << described.dump() << "\n";
    recordWith({"manifest", name}, "unseen-manifest.jsonl");
    recordWith({"--json", "--sections", "--sha256", name}, "unseen-sections.jsonl");
    // All three manifests must be written before this line, since each has to describe the old
    // bytes under the name that the new ones now take.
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

// The rebuilt image in the table has the same section numbers and body lengths as this one. Only
// the second body is generated from another pattern, 9 in place of 2, so both are well-formed
// images.
const bytes unseenSectioned = imagebuild::sectionedImage({{0x00010700, 1, imagebuild::patternBytes(3000, 1)},
                                                          {0x0001F5F5, 1, imagebuild::patternBytes(2000, 2)}});
const bytes unseenFixed = imagebuild::fixedHeaderImage(imagebuild::fixedHeader{}, imagebuild::patternBytes(4000, 3));
// The image is 4000 bytes long. The table changes it from byte 1000 on, far behind the 17
// characters of the name, or adds 50000 bytes at its end.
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
        // Offset 116 is where the second header begins, and its first four bytes are the checksum,
        // printed in the order they are stored. The text takes ten characters and a terminator, so
        // 16 are enough.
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
    // The two-space indent and the colon are how a differing top-level field is printed. Finding
    // that for sections would mean that the arrays had been dumped whole.
    EXPECT_EQ(run.out.find("  sections:"), std::string::npos) << run.out;
}

// Lines without a hash are compared by their descriptions, and check says so.
TEST_F(ToolCheck, SaysHowManyLinesHoldNoHash)
{
    record({"named.bin", "sectioned.bin", "short.bin"});
    const toolRun run = check();
    EXPECT_EQ(run.exitStatus, 0);
    // The message counts two lines although three were recorded, so lacking a hash is not by
    // itself enough for a line to be counted.
    EXPECT_EQ(run.err, "fwdesc: 2 lines hold no hash: only their descriptions were compared\n");
}

TEST_F(ToolCheck, IgnoreMissingSkipsFilesThatAreGone)
{
    // This uses the manifest command and not record(), because its lines hold hashes. With
    // record() the note about lines without a hash would appear on stderr, which has to be empty
    // below.
    const toolRun recorded = runTool({"manifest", file("named.bin"), file("sectioned.bin")});
    std::ofstream(scratch().path(file("manifest.jsonl")), std::ios::binary) << recorded.out;
    fs::remove(scratch().path(file("named.bin")));
    const toolRun run = check({"--ignore-missing"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, file("sectioned.bin") + ": OK\n");
    EXPECT_EQ(run.err, "");
    fs::remove(scratch().path(file("sectioned.bin")));
    const toolRun none = check({"--ignore-missing"});
    // With every listed file gone, skipping them all would leave nothing compared. That counts as
    // a failure, so an empty directory cannot pass as verified.
    EXPECT_EQ(none.exitStatus, 1);
    EXPECT_NE(none.err.find("no file was verified"), std::string::npos) << none.err;
}

// Recording is not judging: every verdict is recorded with exit 0; a file
// that cannot be read is 16.
TEST_F(ToolCheck, ManifestExitsZeroWhateverTheVerdicts)
{
    // The three files cover a corrupt section, a name without a version and a file of 10 bytes.
    // All of them can be read, so each line must hold a size and a hash whatever the verdict.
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
    // The missing file still has its line, the second, in the order of the arguments. It has
    // neither size nor hash, as no bytes were read to take them from.
    ASSERT_EQ(missingLines.size(), 2u);
    EXPECT_FALSE(missingLines[1].contains("size"));
    EXPECT_FALSE(missingLines[1].contains("sha256"));
}

// Gives an independent digest to compare with. If the pipe cannot be opened the result is empty,
// which matches no real digest, so the comparison fails and does not pass unnoticed.
std::string sha256sumOf(const std::string& path)
{
    // The file is fed in on standard input because sha256sum, when given a name, escapes
    // backslashes and line ends in it and marks the line with a leading backslash. Without a name
    // the output begins with the digest, which is cut at the first space.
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
    // The names hold a line end, bytes that are not UTF-8, a leading dash, a backslash and the
    // line separator U+2028, each of which could break a JSON line or a command. The contents
    // range from an empty file to 200000 bytes and more.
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
    // Each line is checked against the file that it names itself, so the test does not depend on
    // the order in which three jobs deliver their results.
    for (const auto& line : lines) {
        std::string path = line["path"];
        // Where the raw bytes are given they replace the text path, because the text alone cannot
        // name a file whose name is not valid UTF-8.
        if (line.contains("pathBytes")) {
            ASSERT_TRUE(describing::decodeHexBytes(line["pathBytes"], &path));
        }
        SCOPED_TRACE(path);
        ASSERT_TRUE(line.contains("sha256")) << line.dump();
        // Paths from the tree are relative to the scratch directory, while an absolute path, such
        // as a samples directory may give, is used as it stands.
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
    // 0x80000000 is 2147483648, one byte over the bound of 2147483647. Growing the file fills it
    // with zeros, which on most file systems takes up no space on disk.
    fs::resize_file(path, std::uint64_t{0x80000000});
    const toolRun run = runTool({"manifest", "huge-named.bin"});
    // Removed before any expectation is checked, so that a failing assertion does not leave the
    // file in the scratch directory for later tests.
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
    // The file holds pairs of a key and a number, so the loop takes two words at a time until it
    // meets rchar, which counts the bytes that read calls returned, cached or not. Without that
    // key the result is 0.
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
        describing::inspectOptions options;
        options.sha256 = describing::makeSha256;
        const std::uint64_t before = bytesReadByThisProcess();
        // Called in this process and not through the tool, because the kernel's count covers the
        // calling process. The expected digest is computed after the second count is taken, so it
        // adds nothing to the difference.
        const describing::fileReport report = describing::inspectFile(path, options);
        const std::uint64_t read = bytesReadByThisProcess() - before;
        EXPECT_EQ(report.sha256, sha256sumOf(path));
        // The lower bound proves that the whole file was read, even when the first section is
        // already corrupt. The upper one leaves 65536 bytes for incidental reads, such as that of
        // the counter itself; a second pass would add about 3000000 and be caught.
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
    // The first line is a single byte over 1 MiB. The second needs the NUL added as a character,
    // since a string literal would end there. The last is an unclosed string of 5000 characters,
    // there to see how much of it the message quotes.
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
        // The message with its quote of 200 bytes fits well within this, whereas quoting the line
        // of 5000 characters in full would not.
        EXPECT_LT(run.err.size(), 600u);
    }
    // This device never ends, so the tool must turn it away rather than look for a line end. The
    // status is 66, distinct from the 64 given for what a manifest contains.
    EXPECT_EQ(runTool({"check", "/dev/zero"}).exitStatus, 66);
    // /dev/null is read, and holds no manifest line.
    const toolRun empty = runTool({"check", "/dev/null"});
    EXPECT_EQ(empty.exitStatus, 64) << empty.err;
    EXPECT_NE(empty.err.find("no well-formed line"), std::string::npos) << empty.err;
}

} // namespace
} // namespace fwdesc::test
