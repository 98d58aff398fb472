// The descriptor budget: the tool, and hosts of the describing layer, run
// as programs whose RLIMIT_NOFILE is set (with setrlimit, in the child,
// before exec) to 64, 256 and 1,024, over the tree shapes that hold many
// directories (a file a directory over 3,000 directories; 1,000 files a
// directory; a chain of 5,000 nested directories), at -j 1, 4, 16 and 64:
// every file described, none "Too many open files", the output the bytes
// of a run with no such limit. A host that allows its own descriptors and
// the budget the layer states sees no open fail, however many walks it
// runs at once; a directory closed for want of room and swapped meanwhile
// is changed during the walk; a host that holds every descriptor itself
// sees its files reported as "Too many open files", and the tool says how
// many on its closing line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

extern char** environ;

// What a sanitizer's runtime opens of its own while the program runs: the
// host's limit leaves room for it, so the bound is exact only where there
// is none (the release and thread sanitizer builds).
#ifndef FWDESC_SANITIZER_NEEDS_DESCRIPTORS
#define FWDESC_SANITIZER_NEEDS_DESCRIPTORS 0
#endif

namespace fwdesc::test {
namespace {

constexpr std::size_t sanitizerDescriptors = FWDESC_SANITIZER_NEEDS_DESCRIPTORS;
const std::string spare = std::to_string(sanitizerDescriptors);

// A process left no descriptor at all cannot run under a sanitizer that
// needs some of its own.
#define SKIP_WHERE_THE_SANITIZER_NEEDS_DESCRIPTORS()                                                          \
    if (sanitizerDescriptors != 0)                                                                            \
    GTEST_SKIP() << "UndefinedBehaviorSanitizer's vptr check opens a pipe for each object it looks at: in a " \
                    "process left no descriptor it reports a fault that is none"

struct run {
    int status = -1; // the exit status, or 128 + the signal
    std::string out;
    std::string err;
};

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs `program` with `args` in the scratch directory, its RLIMIT_NOFILE's
// soft limit set to `limit` (0: as it is) in the child before exec, with
// no descriptor but its standard ones, and `environment` added.
run runLimited(const std::string& program, const std::vector<std::string>& args, rlim_t limit,
               const std::vector<std::string>& environment = {})
{
    static int count = 0;
    const std::string tag = std::to_string(++count);
    const std::string outPath = scratch().path("limited-out-" + tag);
    const std::string errPath = scratch().path("limited-err-" + tag);
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    for (const std::string& e : environment) {
        const std::string name = e.substr(0, e.find('=') + 1);
        bool replaced = false;
        for (std::string& have : env)
            if (have.compare(0, name.size(), name) == 0) {
                have = e;
                replaced = true;
            }
        if (!replaced)
            env.push_back(e);
    }
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string directory = scratch().path("");

    const pid_t child = fork();
    if (child == 0) {
        // Only what is safe between fork and exec.
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
            ::chdir(directory.c_str()) != 0)
            ::_exit(126);
        if (::syscall(SYS_close_range, 3u, ~0u, 0) != 0)
            for (int fd = 3; fd < 4096; ++fd)
                ::close(fd);
        if (limit != 0) {
            struct rlimit rl;
            ::getrlimit(RLIMIT_NOFILE, &rl);
            rl.rlim_cur = limit;
            if (::setrlimit(RLIMIT_NOFILE, &rl) != 0)
                ::_exit(125);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    run r;
    if (child < 0)
        return r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            ADD_FAILURE() << program << " ran over 300 s";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = readAll(outPath);
    r.err = readAll(errPath);
    fs::remove(outPath);
    fs::remove(errPath);
    return r;
}

std::size_t lineCount(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The trees, made once for the whole program, with good images only: what
// the tool says of each is its line, and nothing on stderr.
class DescriptorBudget : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        const bytes images[3] = {imagebuild::namedImage("kevro-a.345-67.X/", 200),
                                 imagebuild::sectionedImage({{0x00010700, 1, imagebuild::patternBytes(300)}}),
                                 imagebuild::fixedHeaderImage({}, imagebuild::patternBytes(100))};
        // A file a directory, as an archive kept one folder per release.
        wide() = scratch().path("wide");
        for (int i = 0; i < 3000; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "r%04d", i);
            fs::create_directories(fs::path(wide()) / name);
            imagebuild::writeFile((fs::path(wide()) / name / "image.bin").string(), images[i % 3]);
        }
        // 1,000 files a directory.
        dense() = scratch().path("dense");
        for (int i = 0; i < 3000; ++i) {
            const fs::path sub = fs::path(dense()) / ("d" + std::to_string(i / 1000));
            if (i % 1000 == 0)
                fs::create_directories(sub);
            imagebuild::writeFile((sub / ("image-" + std::to_string(i) + ".bin")).string(), images[i % 3]);
        }
        // 5,000 directories, each in the one before; every fifth holds an
        // image, named to come before the next directory or after it (so
        // that the walk comes back to it after the 5,000 below), and the
        // last holds one. Made a level at a time through descriptors: the
        // paths grow past PATH_MAX.
        chain() = scratch().path("chain");
        fs::create_directories(chain());
        int fd = ::open(chain().c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        chainFiles() = 0;
        for (int level = 0; level < 5000; ++level) {
            ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
            if (level % 5 == 0) {
                writeAt(fd, level % 10 == 0 ? "a.bin" : "z.bin", images[level % 3]);
                ++chainFiles();
            }
            const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = next;
            ASSERT_GE(fd, 0);
        }
        writeAt(fd, "last.bin", images[0]);
        ++chainFiles();
        ::close(fd);
    }

    static void TearDownTestSuite()
    {
        // rm walks through descriptors too; remove_all would meet PATH_MAX.
        EXPECT_EQ(std::system(("rm -rf '" + chain() + "'").c_str()), 0);
    }

    static std::string& wide() { static std::string p; return p; }
    static std::string& dense() { static std::string p; return p; }
    static std::string& chain() { static std::string p; return p; }
    static std::size_t& chainFiles() { static std::size_t n; return n; }

    // `fwdesc -r --json` over `tree` under each limit at each -j: the bytes
    // of the run without the limit, every file described.
    static void expectEveryLimitGivesTheSameLines(const std::string& tree, std::size_t files)
    {
        const run unlimited = runLimited(FWDESC_TOOL_PATH, {"-r", "--json", "-j", "4", tree}, 0);
        ASSERT_EQ(unlimited.status, 0) << unlimited.err;
        ASSERT_EQ(lineCount(unlimited.out), files);
        ASSERT_EQ(unlimited.err, "");
        for (const rlim_t limit : {rlim_t{64}, rlim_t{256}, rlim_t{1024}}) {
            for (const char* jobs : {"1", "4", "16", "64"}) {
                SCOPED_TRACE("ulimit -n " + std::to_string(limit) + ", -j " + jobs);
                const run limited = runLimited(FWDESC_TOOL_PATH, {"-r", "--json", "-j", jobs, tree}, limit);
                EXPECT_EQ(limited.status, 0);
                EXPECT_EQ(limited.err, "");
                EXPECT_EQ(limited.out.find("Too many open files"), std::string::npos);
                EXPECT_EQ(lineCount(limited.out), files);
                EXPECT_TRUE(limited.out == unlimited.out) << "the lines differ from the run without the limit";
            }
        }
    }

private:
    static void writeAt(int dir, const char* name, const bytes& data)
    {
        const int file = ::openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(file, 0);
        ASSERT_EQ(::write(file, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ::close(file);
    }
};

TEST_F(DescriptorBudget, AFileADirectoryIsDescribedWholeUnderEveryLimit)
{
    expectEveryLimitGivesTheSameLines(wide(), 3000);
}

TEST_F(DescriptorBudget, AThousandFilesADirectoryAreDescribedWholeUnderEveryLimit)
{
    expectEveryLimitGivesTheSameLines(dense(), 3000);
}

TEST_F(DescriptorBudget, AChainOfFiveThousandDirectoriesIsDescribedWholeUnderEveryLimit)
{
    expectEveryLimitGivesTheSameLines(chain(), chainFiles());
}

// manifest -r and report -r walk and describe the same way.
TEST_F(DescriptorBudget, ManifestAndReportLoseNoFileUnderALimit)
{
    const run unlimited = runLimited(FWDESC_TOOL_PATH, {"manifest", "-r", "-j", "16", wide()}, 0);
    ASSERT_EQ(unlimited.status, 0) << unlimited.err;
    const run limited = runLimited(FWDESC_TOOL_PATH, {"manifest", "-r", "-j", "16", wide()}, 64);
    EXPECT_EQ(limited.status, 0);
    EXPECT_EQ(limited.err, "");
    EXPECT_TRUE(limited.out == unlimited.out);
    const run report =
        runLimited(FWDESC_TOOL_PATH, {"report", "-r", "-j", "16", "-o", scratch().path("budget.html"), wide()}, 64);
    EXPECT_EQ(report.status, 0);
    EXPECT_NE(report.err.find("3000 files, 0 could not be described"), std::string::npos) << report.err;
}

// What the host's lines say: each walk's files and failures.
struct hostLines {
    std::size_t budget = 0;
    std::size_t own = 0;
    std::map<std::string, std::pair<std::size_t, std::size_t>> walks; // files, failed
    std::vector<std::string> failures;
    std::vector<std::string> vendors;
    std::vector<std::string> other;
};

hostLines readHost(const std::string& out)
{
    hostLines h;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == "budget") {
            std::string ownWord;
            words >> h.budget >> ownWord >> h.own;
        } else if (first == "walk") {
            std::string label, filesWord, failedWord;
            std::size_t files = 0, failed = 0;
            words >> label >> filesWord >> files >> failedWord >> failed;
            h.walks[label] = {files, failed};
        } else if (first == "fail") {
            h.failures.push_back(line.substr(5));
        } else if (first == "vendor") {
            h.vendors.push_back(line.substr(7));
        } else {
            h.other.push_back(line);
        }
    }
    return h;
}

// A host that allows its own descriptors and the budget the layer states
// (under a limit of 256 or 64 when it starts, which the budget is derived
// from; and what a sanitizer needs of its own) and runs four walks at
// once, each describing on eight threads, and a walk alone: not one open
// fails.
TEST_F(DescriptorBudget, AHostAllowingItsOwnAndTheBudgetSeesNoOpenFail)
{
    for (const rlim_t limit : {rlim_t{256}, rlim_t{64}}) {
        for (const std::string& tree : {wide(), chain()}) {
            SCOPED_TRACE("started under " + std::to_string(limit) + ", " + tree);
            const run r = runLimited(FWDESC_BUDGET_HOST_PATH, {"fit", tree, "8", "4", spare}, limit);
            ASSERT_EQ(r.status, 0) << r.err;
            hostLines h = readHost(r.out);
            EXPECT_GE(h.budget, 4u);
            EXPECT_LT(h.budget + h.own, limit);
            EXPECT_EQ(h.failures, std::vector<std::string>{});
            EXPECT_EQ(h.other, std::vector<std::string>{});
            const std::size_t files = tree == wide() ? 3000 : chainFiles();
            ASSERT_EQ(h.walks.size(), 5u);
            for (const auto& [label, counts] : h.walks) {
                EXPECT_EQ(counts.second, 0u) << label;
                // The walk alone hands out the directories it could not enter too: none.
                EXPECT_EQ(counts.first, files) << label;
            }
        }
    }
    // Every entry held at once, then described.
    const run r = runLimited(FWDESC_BUDGET_HOST_PATH, {"fit-one", wide(), "16", spare}, 64);
    ASSERT_EQ(r.status, 0) << r.err;
    hostLines h = readHost(r.out);
    EXPECT_EQ(h.failures, std::vector<std::string>{});
    EXPECT_EQ(h.walks["0"].first, 3000u);
    EXPECT_EQ(h.walks["held"].first, 3000u);
}

// The directories of entries held are closed for want of room and opened
// again when the entries are described: one swapped for another meanwhile
// is not the directory listed, and what it holds now is not described.
TEST_F(DescriptorBudget, ADirectoryClosedForWantOfRoomAndSwappedIsChanged)
{
    const fs::path tree = scratch().path("swapped");
    imagebuild::fixedHeader mine;
    mine.vendor = "mine";
    imagebuild::fixedHeader theirs;
    theirs.vendor = "theirs";
    for (int i = 0; i < 40; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "d%02d", i);
        fs::create_directories(tree / name);
        imagebuild::writeFile((tree / name / "image.bin").string(), imagebuild::fixedHeaderImage(mine, bytes(64)));
    }
    const std::string other = scratch().write("theirs.bin", imagebuild::fixedHeaderImage(theirs, bytes(64)));
    // A limit of 24: a budget of a few descriptors.
    const run r = runLimited(FWDESC_BUDGET_HOST_PATH, {"swap", tree.string(), "d00", other}, 24);
    ASSERT_EQ(r.status, 0) << r.err;
    hostLines h = readHost(r.out);
    EXPECT_LT(h.budget, 40u);
    EXPECT_EQ(h.other, std::vector<std::string>{});
    const std::string swapped = (tree / "d00" / "image.bin").string();
    EXPECT_EQ(h.failures, (std::vector<std::string>{swapped + ": changed during the walk (this thread)",
                                                    swapped + ": changed during the walk (threads)"}));
    EXPECT_EQ(h.vendors.size(), 78u);
    for (const std::string& v : h.vendors)
        EXPECT_NE(v.find(": mine ("), std::string::npos) << v;
}

// A host that holds every descriptor itself: what cannot be opened is
// reported as the system says it, and once it lets go of a few, all is
// described again.
TEST_F(DescriptorBudget, AHostHoldingEveryDescriptorSeesTooManyOpenFiles)
{
    SKIP_WHERE_THE_SANITIZER_NEEDS_DESCRIPTORS();
    const run r = runLimited(FWDESC_BUDGET_HOST_PATH, {"exhaust", wide()}, 256);
    ASSERT_EQ(r.status, 0) << r.err;
    hostLines h = readHost(r.out);
    EXPECT_EQ(h.other, std::vector<std::string>{});
    ASSERT_GE(h.walks["exhausted"].second, 1u);
    EXPECT_EQ(h.walks["exhausted"].first, h.walks["exhausted"].second);
    for (const std::string& f : h.failures)
        EXPECT_NE(f.find(": Too many open files (exhausted)"), std::string::npos) << f;
    EXPECT_EQ(h.walks["eight"], (std::pair<std::size_t, std::size_t>{3000, 0}));
}

// The tool under a limit that leaves no room for a directory's listing:
// each path that cannot be walked is reported with the system's text, and
// the closing line says how many, unless --status asks for silence.
TEST_F(DescriptorBudget, TheToolSaysHowManyFilesItCouldNotOpen)
{
    SKIP_WHERE_THE_SANITIZER_NEEDS_DESCRIPTORS();
    // The leak checker, where there is one, needs descriptors at exit.
    const std::vector<std::string> environment{"ASAN_OPTIONS=detect_leaks=0"};
    const std::string a = (fs::path(wide()) / "r0000").string();
    const std::string b = (fs::path(wide()) / "r0001").string();
    const run r = runLimited(FWDESC_TOOL_PATH, {"-r", "--json", "-j", "1", a, b}, 4, environment);
    EXPECT_EQ(r.status & 16, 16);
    EXPECT_EQ(lineCount(r.out), 2u);
    std::size_t refused = 0;
    for (std::size_t at = 0; (at = r.out.find("\"error\":\"Too many open files\"}\n", at)) != std::string::npos; ++at)
        ++refused;
    EXPECT_EQ(refused, 2u) << r.out;
    const std::string closing = "fwdesc: 2 files could not be opened: too many open files (raise ulimit -n)\n";
    ASSERT_GE(r.err.size(), closing.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - closing.size()), closing);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;

    const run quiet = runLimited(FWDESC_TOOL_PATH, {"-r", "--status", "-j", "1", a, b}, 4, environment);
    EXPECT_EQ(quiet.status & 16, 16);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");

    const run one = runLimited(FWDESC_TOOL_PATH, {"manifest", "-r", "-j", "1", a}, 4, environment);
    EXPECT_EQ(one.status, 16);
    EXPECT_NE(one.err.find("fwdesc: 1 file could not be opened: too many open files (raise ulimit -n)\n"),
              std::string::npos)
        << one.err;
}

} // namespace
} // namespace fwdesc::test
