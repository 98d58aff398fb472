// `fwdesc check`: a manifest that describe --json wrote, against the files
// as they are now.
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
    EXPECT_NE(gone.out.find("  error: (none) -> \"missing\"\n"), std::string::npos) << gone.out;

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

TEST_F(ToolCheck, MalformedManifestNamesTheLine)
{
    record({"named.bin"});
    std::ofstream(scratch().path(file("manifest.jsonl")), std::ios::app) << "{\"path\": 3}\n";
    const toolRun run = check();
    EXPECT_EQ(run.exitStatus, 64);
    EXPECT_NE(run.err.find("manifest.jsonl:2: no \"path\" string"), std::string::npos) << run.err;
    std::ofstream(scratch().path(file("manifest.jsonl"))) << "not json\n";
    EXPECT_NE(check().err.find("manifest.jsonl:1: not JSON"), std::string::npos);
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
    for (const lineCase& c : cases) {
        SCOPED_TRACE(c.message);
        std::ofstream(scratch().path(file("manifest.jsonl")), std::ios::binary) << good << c.line << "\n";
        const toolRun run = check();
        EXPECT_EQ(run.exitStatus, 64) << run.err;
        EXPECT_NE(run.err.find("manifest.jsonl" + c.message), std::string::npos) << run.err.substr(0, 500);
        EXPECT_LT(run.err.size(), 600u);
    }
    EXPECT_EQ(runTool({"check", "/dev/zero"}).exitStatus, 66);
    const toolRun empty = runTool({"check", "/dev/null"});
    EXPECT_EQ(empty.exitStatus, 0) << empty.err;
}

} // namespace
} // namespace fwdesc::test
