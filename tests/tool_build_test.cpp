// `fwdesc build`: images built by the tool are described as built, and
// what it reads to build them is bounded.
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
#include "build_command.h"

namespace fwdesc::test {
namespace {

using test::operator<<;

// One build command and what describing its output must give. The status is the one in the JSON
// line, which differs from the tool's exit status when the file cannot be read.
struct roundTripCase {
    const char* label;
    std::vector<std::string> buildArgs;
    int status;
    std::vector<std::string> verdict;
};

class BuildRoundTrip : public ::testing::TestWithParam<roundTripCase> {
protected:
    // Runs once, before the first case. The rows that name round-body.bin without a directory rely
    // on the tool running in the scratch directory.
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
    // Stops the case here, because every case writes the same round-trip.bin: after a failed
    // build, the image of an earlier case could be described instead.
    ASSERT_EQ(built.exitStatus, 0) << built.err;
    const toolRun described = runTool({"--json", "round-trip.bin"});
    const auto lines = jsonLines(described.out);
    // Must hold before lines[0] is used below.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["status"], c.status);
    EXPECT_EQ(lines[0]["verdict"], nlohmann::json(c.verdict));
    // An exit status cannot be negative, so the failed status appears as 16; the others pass
    // through unchanged, such as 10 for a wrong product that is also corrupt.
    EXPECT_EQ(described.exitStatus, c.status == fwStatusFailed ? 16 : c.status);
}

// Statuses add up from 1 for bad format, 2 for wrong product and 8 for corrupt, so
// sectioned_wrong_product expects 2 + 8 = 10. The fixed_both row expects 3 and not 11 although its
// body is unbalanced too: with the header already wrong, the imbalance is not reported. The rows
// with --allow-short build images too short to be judged, which must end as unreadable and not as
// corrupt.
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


// ---- build bounds what it reads ------------------------------------------------

TEST(ToolBuild, BodyFilesAreBoundedByTheLargestImage)
{
    // An image of one section is 16 bytes longer than the section's body, so this body fills the
    // largest image exactly; the size check on big.bin below confirms the sum.
    const std::size_t mostInASection = tool::maxSectionedImageSize - 16;
    const std::string fits = scratch().write("body-fits.bin", bytes());
    const std::string over = scratch().write("body-over.bin", bytes());
    // Growing an empty file gives a body of zeros at the exact size without holding it in the
    // test's memory.
    fs::resize_file(fits, mostInASection);
    fs::resize_file(over, mostInASection + 1);
    const toolRun ok = runTool({"build", "sectioned", "-s", "RTOS:1:@body-fits.bin", "-o", "big.bin"});
    EXPECT_EQ(ok.exitStatus, 0) << ok.err;
    EXPECT_EQ(fs::file_size(scratch().path("big.bin")), tool::maxSectionedImageSize);
    const toolRun refused = runTool({"build", "sectioned", "-s", "RTOS:1:@body-over.bin", "-o", "big.bin"});
    EXPECT_EQ(refused.exitStatus, 64);
    // The message must give the limit for the body, 16 bytes below the limit for the whole image.
    EXPECT_NE(refused.err.find("is over " + std::to_string(mostInASection) + " bytes"), std::string::npos)
        << refused.err;

    const std::string fixedOver = scratch().write("fixed-over.bin", bytes());
    // A fixed-header image keeps 512 bytes apart from its body, so this is the smallest body that
    // is too large.
    fs::resize_file(fixedOver, tool::maxFixedImageSize - 512 + 1);
    const toolRun fixed = runTool({"build", "fixed", "--body", "fixed-over.bin", "-o", "big.bin"});
    EXPECT_EQ(fixed.exitStatus, 64);
    EXPECT_NE(fixed.err.find("the body of a fixed-header image"), std::string::npos) << fixed.err;
    fs::remove(fixedOver);
}

// Out of memory anywhere but while describing one file (here: building a
// body) is one line and status 71, not a failed file's 16. The tool runs
// with its address space cut to what starting takes and not what the body
// needs; the sanitizers reserve far more than that, so not under them.
TEST(ToolBuild, OutOfMemoryIsStatus71)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' runtimes need more address space than the limit";
#else
    runSetup limited;
    // The shell counts this limit in KiB: 14336 / 1024 = 14 MiB. It holds for the tool that the
    // same shell then starts.
    limited.prefix = "ulimit -v 14336;";
    // A trial start under the same limit. It separates a tool that cannot even load here, which
    // skips the test, from one that runs out of memory while building.
    const toolRun started = runTool({"--version"}, limited);
    if (started.exitStatus != 0)
        GTEST_SKIP() << "the tool does not start within 14 MiB here: " << started.err;
    // The body alone takes about 7.6 MiB of the 14, on top of what the program and its libraries
    // have already mapped.
    const toolRun run = runTool({"build", "fixed", "--body-size", "8000000", "-o", "oom.bin"}, limited);
    EXPECT_EQ(run.exitStatus, 71) << run.err;
    // Compares the whole of the error output, so a second line or a message about a particular
    // file fails the test.
    EXPECT_EQ(run.err, "fwdesc: out of memory\n");
#endif
}

} // namespace
} // namespace fwdesc::test
