// The describing layer's engine: the tree walk and its safe opening, the
// lists read a line at a time, and the ordered parallel describer with its
// seams, its window and its cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "describing/file_collection.h"
#include "describing/input_lines.h"
#include "describing/ordered_describer.h"
#include "describing/tree_walk.h"
#include "test_support.h"

namespace fwdesc::test {
namespace {

namespace d = fwdesc::describing;
using test::operator<<;

const std::string namedText = "kevro-a.12x-3";

// The paths a walk hands out, with their errors, and each entry described.
struct walked {
    std::vector<std::string> paths;
    std::vector<std::string> errors; // what describing each gave ("" when described)
    std::vector<std::string> vendors;
};

// Where the entries are opened: on the walking thread, in the process's
// descriptor table, or as the describing threads open them, on a thread
// with a table of its own where the system gives one.
enum class openedOn { walkingThread, threadWithOwnTable };

walked walkAndDescribe(const std::string& root, d::walkOptions options,
                       openedOn where = openedOn::walkingThread)
{
    options.recursive = true;
    d::treeWalk walk(std::move(options));
    walk.start(root);
    walked out;
    std::vector<d::pathEntry> entries;
    for (d::pathEntry entry; walk.next(&entry);)
        entries.push_back(std::move(entry));
    const auto describeAll = [&] {
        for (const d::pathEntry& entry : entries) {
            const d::fileReport report = d::describeEntry(entry, {});
            out.paths.push_back(entry.path);
            out.errors.push_back(report.error);
            out.vendors.push_back(fieldText(report.record.vendor));
        }
    };
    if (where == openedOn::walkingThread) {
        describeAll();
    } else {
        std::thread([&] {
            const d::privateDescriptorTable table;
            describeAll();
        }).join();
        d::closeDeferredDescriptors();
    }
    return out;
}

// ---- The walk -------------------------------------------------------------------

// The walk lists a directory only when it reaches it: what it holds is
// the rest of the listings of the directories it is in, not the tree.
TEST(TreeWalk, HoldsOnlyTheListingsOnItsWay)
{
    const fs::path tree = scratch().path("wide-tree");
    const int directories = 40;
    const int files = 25;
    for (int i = 0; i < directories; ++i) {
        fs::create_directories(tree / ("d" + std::to_string(i)));
        for (int f = 0; f < files; ++f)
            imagebuild::writeFile((tree / ("d" + std::to_string(i)) / ("f" + std::to_string(f))).string(), bytes(4));
    }
    fs::create_directories(tree / "d7" / "deeper" / "below");
    imagebuild::writeFile((tree / "d7" / "deeper" / "below" / "last").string(), bytes(4));

    d::treeWalk walker({true, false, {}});
    walker.start(tree.string());
    std::size_t seen = 0;
    std::size_t mostHeld = 0;
    for (d::pathEntry entry; walker.next(&entry);) {
        EXPECT_EQ(entry.error, "") << entry.path;
        ++seen;
        mostHeld = std::max(mostHeld, walker.listedEntries());
    }
    EXPECT_EQ(seen, static_cast<std::size_t>(directories * files + 1));
    // The root's listing, one directory's, and the two single-entry ones below d7.
    EXPECT_LE(mostHeld, static_cast<std::size_t>(directories + files + 2));
    EXPECT_EQ(walker.listedEntries(), 0u);
}

std::size_t openDescriptors()
{
    std::size_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr)
            ++count;
        closedir(dir);
    }
    return count;
}

// Directories listed ahead of the walk on threads of their own give the
// same entries in the same order as the walk's own listing, links and loops
// and swapped entries included, however many threads list.
TEST(TreeWalk, ListingAheadKeepsTheOrder)
{
    const fs::path tree = scratch().path("listed-ahead");
    for (int a = 0; a < 6; ++a) {
        for (int b = 0; b < (a % 3) * 3; ++b) {
            const fs::path dir = tree / ("a" + std::to_string(a)) / ("b" + std::to_string(b));
            fs::create_directories(dir / "c");
            for (int f = 0; f < 4; ++f)
                imagebuild::writeFile((dir / ("f" + std::to_string(f))).string(), bytes(4));
            imagebuild::writeFile((dir / "c" / "last").string(), bytes(4));
        }
        fs::create_directories(tree / ("a" + std::to_string(a)));
        imagebuild::writeFile((tree / ("a" + std::to_string(a)) / "z").string(), bytes(4));
    }
    fs::create_directory_symlink("..", tree / "a1" / "up");
    const auto walkWith = [&](unsigned threads, bool follow) {
        std::vector<std::string> seen;
        d::walkOptions options;
        options.recursive = true;
        options.followSymlinks = follow;
        options.listingThreads = threads;
        options.beforeOpen = [&](const std::string& path) {
            // Swapped for a link: changed during the walk unless followed.
            if (path == (tree / "a2" / "b1").string() && !fs::is_symlink(path)) {
                fs::rename(path, tree / "a2-b1-moved");
                fs::create_directory_symlink(tree / "a2-b1-moved", path);
            }
        };
        d::treeWalk walk(options);
        walk.start(tree.string());
        for (d::pathEntry entry; walk.next(&entry);)
            seen.push_back(entry.path + " " + entry.error);
        fs::remove(tree / "a2" / "b1");
        fs::rename(tree / "a2-b1-moved", tree / "a2" / "b1");
        return seen;
    };
    for (bool follow : {false, true}) {
        SCOPED_TRACE(follow);
        const std::vector<std::string> own = walkWith(0, follow);
        EXPECT_GT(own.size(), 40u);
        EXPECT_EQ(std::count(own.begin(), own.end(), (tree / "a2" / "b1").string() + " " + d::changedDuringWalk),
                  follow ? 0 : 1);
        for (unsigned threads : {1u, 3u, 8u})
            EXPECT_EQ(walkWith(threads, follow), own) << threads;
    }
}

// A chain of directories is walked to its end holding a descriptor only
// for the directories that still have entries to hand out, not one a
// level: the descriptors held do not grow with the depth.
TEST(TreeWalk, WalksADeepTreeWithoutHoldingItsDirectories)
{
    const int depth = 300;
    const fs::path root = scratch().path("deep-tree");
    fs::create_directories(root);
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(mkdirat(fd, "d", 0700), 0);
        const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
        ASSERT_GE(fd, 0);
    }
    const int file = openat(fd, "last.bin", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, namedText.data(), namedText.size()), static_cast<ssize_t>(namedText.size()));
    close(file);
    close(fd);

    const std::size_t before = openDescriptors();
    std::size_t most = before;
    d::treeWalk walk({true, false, {}});
    walk.start(root.string());
    std::vector<d::pathEntry> entries;
    for (d::pathEntry entry; walk.next(&entry);) {
        most = std::max(most, openDescriptors());
        entries.push_back(std::move(entry));
    }
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].error, "");
    EXPECT_EQ(entries[0].path.size(), root.string().size() + 2 * depth + std::string("/last.bin").size());
    EXPECT_LE(most - before, 4u);
}

// Between the listing and the opening, an entry is swapped for a link to
// a file or directory elsewhere: without -L that entry is reported as
// changed and nothing behind the link is read; with -L the link is
// followed, as links are there.
struct swapCase {
    const char* label;
    bool directory; // the entry swapped is a directory (else a file)
    bool follow;
    openedOn where;
};

class SwappedEntry : public ::testing::TestWithParam<swapCase> {};

TEST_P(SwappedEntry, IsReportedAsChangedUnlessLinksAreFollowed)
{
    const swapCase& c = GetParam();
    const fs::path base = scratch().path(std::string("swap-") + c.label);
    const fs::path tree = base / "tree";
    const fs::path secret = base / "secret";
    fs::create_directories(tree / "sub");
    fs::create_directories(secret);
    imagebuild::fixedHeader mine;
    mine.vendor = "mine";
    imagebuild::fixedHeader theirs;
    theirs.vendor = "secret";
    imagebuild::writeFile((tree / "a.bin").string(), imagebuild::fixedHeaderImage(mine, bytes(64)));
    imagebuild::writeFile((tree / "sub" / "b.bin").string(), imagebuild::fixedHeaderImage(mine, bytes(64)));
    imagebuild::writeFile((secret / "b.bin").string(), imagebuild::fixedHeaderImage(theirs, bytes(64)));
    imagebuild::writeFile((secret / "key.bin").string(), imagebuild::fixedHeaderImage(theirs, bytes(64)));

    const std::string swapped = c.directory ? (tree / "sub").string() : (tree / "sub" / "b.bin").string();
    d::walkOptions options;
    options.followSymlinks = c.follow;
    options.beforeOpen = [&](const std::string& path) {
        if (path != swapped)
            return;
        fs::remove_all(path);
        fs::create_symlink(c.directory ? secret : secret / "key.bin", path);
    };
    const walked w = walkAndDescribe(tree.string(), options, c.where);
    const std::string sub = (tree / "sub").string();
    if (!c.follow) {
        if (c.directory) {
            EXPECT_EQ(w.paths, (std::vector<std::string>{(tree / "a.bin").string(), sub}));
            EXPECT_EQ(w.errors, (std::vector<std::string>{"", d::changedDuringWalk}));
        } else {
            EXPECT_EQ(w.paths, (std::vector<std::string>{(tree / "a.bin").string(), sub + "/b.bin"}));
            EXPECT_EQ(w.errors, (std::vector<std::string>{"", d::changedDuringWalk}));
        }
        EXPECT_EQ(std::count(w.vendors.begin(), w.vendors.end(), "secret"), 0);
    } else if (c.directory) {
        EXPECT_EQ(w.paths, (std::vector<std::string>{(tree / "a.bin").string(), sub + "/b.bin", sub + "/key.bin"}));
        EXPECT_EQ(w.vendors, (std::vector<std::string>{"mine", "secret", "secret"}));
    } else {
        EXPECT_EQ(w.errors, (std::vector<std::string>{"", ""}));
        EXPECT_EQ(w.vendors, (std::vector<std::string>{"mine", "secret"}));
    }
}

constexpr openedOn walking = openedOn::walkingThread;
constexpr openedOn ownTable = openedOn::threadWithOwnTable;

INSTANTIATE_TEST_SUITE_P(
    Walk, SwappedEntry,
    ::testing::Values(swapCase{"file", false, false, walking}, swapCase{"directory", true, false, walking},
                      swapCase{"fileFollowed", false, true, walking},
                      swapCase{"directoryFollowed", true, true, walking},
                      swapCase{"fileOwnTable", false, false, ownTable},
                      swapCase{"directoryOwnTable", true, false, ownTable},
                      swapCase{"fileFollowedOwnTable", false, true, ownTable},
                      swapCase{"directoryFollowedOwnTable", true, true, ownTable}),
    caseLabel());

// A census knows a file again by the status describing it gave (the open
// file's), and asks an entry's status where the walk would open it: a link
// put in a file's place is the link, unless links are followed.
TEST(TreeWalk, AnEntrysStatusIsWhereItWouldBeOpened)
{
    const fs::path tree = scratch().path("entry-status");
    fs::create_directories(tree);
    imagebuild::writeFile((tree / "a.bin").string(), imagebuild::fixedHeaderImage({}, bytes(64)));
    imagebuild::writeFile((tree / "b.bin").string(), imagebuild::fixedHeaderImage({}, bytes(100)));
    for (const bool follow : {false, true}) {
        d::walkOptions options;
        options.recursive = true;
        options.followSymlinks = follow;
        d::treeWalk walk(options);
        walk.start(tree.string());
        std::vector<d::pathEntry> entries;
        for (d::pathEntry entry; walk.next(&entry);)
            entries.push_back(std::move(entry));
        ASSERT_EQ(entries.size(), 2u);

        struct stat a;
        ASSERT_EQ(::stat((tree / "a.bin").c_str(), &a), 0);
        const d::fileReport report = d::describeEntry(entries[0], {});
        ASSERT_TRUE(report.stat.has_value());
        EXPECT_TRUE(report.stat->regular);
        EXPECT_EQ(report.stat->size, static_cast<std::uint64_t>(a.st_size));
        EXPECT_EQ(report.stat->device, static_cast<std::uint64_t>(a.st_dev));
        EXPECT_EQ(report.stat->inode, static_cast<std::uint64_t>(a.st_ino));
        EXPECT_EQ(report.stat->modifiedNs, a.st_mtim.tv_sec * 1000000000LL + a.st_mtim.tv_nsec);
        EXPECT_EQ(report.stat->changedNs, a.st_ctim.tv_sec * 1000000000LL + a.st_ctim.tv_nsec);
        fileStatus listed;
        ASSERT_EQ(d::statEntry(entries[0], &listed), 0);
        EXPECT_EQ(listed.inode, report.stat->inode);
        EXPECT_EQ(listed.modifiedNs, report.stat->modifiedNs);

        // b.bin swapped for a link to a.bin after the listing.
        fs::remove(tree / "b.bin");
        fs::create_symlink(tree / "a.bin", tree / "b.bin");
        fileStatus swapped;
        ASSERT_EQ(d::statEntry(entries[1], &swapped), 0);
        EXPECT_EQ(swapped.regular, follow);
        EXPECT_EQ(swapped.inode == static_cast<std::uint64_t>(a.st_ino), follow);
        // Described, it is refused as changed, or opened through the link.
        const d::fileReport linked = d::describeEntry(entries[1], {});
        EXPECT_EQ(linked.stat.has_value(), follow);
        if (follow) {
            EXPECT_EQ(linked.stat->inode, static_cast<std::uint64_t>(a.st_ino));
        }
        fs::remove(tree / "b.bin");
        EXPECT_EQ(d::statEntry(entries[1], &swapped), ENOENT);
        imagebuild::writeFile((tree / "b.bin").string(), imagebuild::fixedHeaderImage({}, bytes(100)));
    }
}

// A directory moved away after its listing, another put in its place:
// what the walk hands out is opened in the directory listed, wherever
// the entries are opened.
TEST(TreeWalk, EntriesComeFromTheDirectoryListedThoughAnotherTookItsPlace)
{
    for (openedOn where : {walking, ownTable}) {
        const fs::path tree = scratch().path(where == walking ? "moved-walking" : "moved-own-table");
        fs::create_directories(tree / "sub");
        imagebuild::fixedHeader mine;
        mine.vendor = "mine";
        imagebuild::fixedHeader theirs;
        theirs.vendor = "theirs";
        imagebuild::writeFile((tree / "sub" / "b.bin").string(), imagebuild::fixedHeaderImage(mine, bytes(64)));
        d::walkOptions options;
        options.beforeOpen = [&](const std::string& path) {
            if (path != (tree / "sub" / "b.bin").string())
                return;
            fs::rename(tree / "sub", tree / "moved");
            fs::create_directories(tree / "sub");
            imagebuild::writeFile(path, imagebuild::fixedHeaderImage(theirs, bytes(64)));
        };
        const walked w = walkAndDescribe(tree.string(), options, where);
        EXPECT_EQ(w.errors, (std::vector<std::string>{""}));
        EXPECT_EQ(w.vendors, (std::vector<std::string>{"mine"}));
    }
}

// A thread with a table of its own holds none of the process's
// descriptors but standard input, output and error: a pipe the process
// closes is closed, however long the thread runs.
TEST(PrivateDescriptorTable, HoldsNoneOfTheProcessDescriptorsButTheStandardOnes)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    bool taken = false;
    bool pipeSeen = true;
    bool standardSeen = false;
    std::thread([&] {
        const d::privateDescriptorTable table;
        taken = table.taken();
        pipeSeen = fcntl(ends[1], F_GETFD) != -1;
        standardSeen = fcntl(2, F_GETFD) != -1;
    }).join();
    close(ends[0]);
    close(ends[1]);
    if (!taken)
        GTEST_SKIP() << "no descriptor table of a thread's own here";
    EXPECT_FALSE(pipeSeen);
    EXPECT_TRUE(standardSeen);
}

// An entry swapped for something of another type (a file for a
// directory) is no longer what the listing said either.
TEST(TreeWalk, AFileSwappedForADirectoryIsChanged)
{
    const fs::path tree = scratch().path("swap-type");
    fs::create_directories(tree);
    imagebuild::writeFile((tree / "a.bin").string(), imagebuild::namedImage(namedText));
    d::walkOptions options;
    options.beforeOpen = [&](const std::string& path) {
        fs::remove(path);
        fs::create_directory(path);
    };
    const walked w = walkAndDescribe(tree.string(), options);
    EXPECT_EQ(w.errors, (std::vector<std::string>{d::changedDuringWalk}));
}

// ---- Lists, a line at a time ----------------------------------------------------

struct listed {
    std::vector<std::string> items;
    std::vector<std::size_t> numbers;
};

listed readAll(d::inputLines& lines)
{
    listed out;
    std::string item;
    std::size_t number = 0;
    while (lines.next(&item, &number)) {
        out.items.push_back(item);
        out.numbers.push_back(number);
    }
    return out;
}

TEST(InputLines, SkipEmptyItemsAndCountEveryLine)
{
    const std::string text = std::string("a\n\nb b\n") + std::string(70000, 'x') + "\nlast";
    scratch().write("lines.txt", bytes(text.begin(), text.end()));
    d::inputLines lines(scratch().path("lines.txt"), "list", '\n', 100000);
    const listed all = readAll(lines);
    EXPECT_EQ(all.items, (std::vector<std::string>{"a", "b b", std::string(70000, 'x'), "last"}));
    EXPECT_EQ(all.numbers, (std::vector<std::size_t>{1, 3, 4, 5}));
    ASSERT_TRUE(lines.rewind());
    EXPECT_EQ(readAll(lines).items.size(), 4u);

    const std::string nul = std::string("one\nline\0\0two", 13);
    scratch().write("lines.nul", bytes(nul.begin(), nul.end()));
    d::inputLines nuls(scratch().path("lines.nul"), "list", '\0', 100);
    EXPECT_EQ(readAll(nuls).items, (std::vector<std::string>{"one\nline", "two"}));
}

// An item of exactly the bound is read; one byte more is refused, naming
// its number, whether its end comes or not (an endless line).
TEST(InputLines, RefuseAnItemOverTheBound)
{
    const std::size_t bound = d::maxListEntry;
    const std::string fits = "first\n" + std::string(bound, 'p') + "\n";
    scratch().write("fits.txt", bytes(fits.begin(), fits.end()));
    d::inputLines fitting(scratch().path("fits.txt"), "list", '\n', bound);
    EXPECT_EQ(readAll(fitting).items.size(), 2u);

    const std::string over = "first\n\n" + std::string(bound + 1, 'p') + "\nafter\n";
    scratch().write("over.txt", bytes(over.begin(), over.end()));
    d::inputLines overLong(scratch().path("over.txt"), "list", '\n', bound);
    std::string item;
    std::size_t number = 0;
    EXPECT_TRUE(overLong.next(&item, &number));
    try {
        overLong.next(&item, &number);
        ADD_FAILURE() << "an item over the bound was read";
    } catch (const d::malformedInput& e) {
        EXPECT_NE(std::string(e.what()).find("over.txt:3: longer than 64 KiB"), std::string::npos) << e.what();
    }
}

// A device is no list (a disk, an endless /dev/zero), but /dev/null is
// an empty one.
TEST(InputLines, RefuseADeviceButTakeDevNull)
{
    EXPECT_THROW(d::inputLines("/dev/zero", "list", '\0', 100), d::inputError);
    d::inputLines empty("/dev/null", "manifest", '\n', 100);
    EXPECT_TRUE(readAll(empty).items.empty());
    EXPECT_THROW(d::inputLines(scratch().path("no-such-list"), "list", '\n', 100), d::inputError);
}

TEST(InputLines, QuotedInputIsCutAt200Bytes)
{
    EXPECT_EQ(d::quotedInput("a\nb"), "a\\x0Ab");
    EXPECT_EQ(d::quotedInput(std::string(300, 'q')), std::string(200, 'q') + "...");
}

// ---- The ordered parallel describer -------------------------------------------

std::vector<d::pathEntry> entriesOf(const std::vector<std::string>& names)
{
    std::vector<d::pathEntry> entries;
    for (const auto& name : names) {
        d::pathEntry entry;
        entry.path = scratch().path(name);
        entries.push_back(entry);
    }
    return entries;
}

void writeImages()
{
    scratch().write("good-named.bin", imagebuild::namedImage("kevro-a.345-67.X/"));
    scratch().write("good-sectioned.bin", imagebuild::sectionedImage({{0x00010700, 1, bytes(100)}}));
    scratch().write("corrupt-sectioned.bin", imagebuild::sectionedImage({{0x00010700, 1, bytes(100), true}}));
}

struct visited {
    std::vector<std::string> paths;
    std::vector<std::string> errors;
    std::vector<int> statuses;
};

visited describeWith(const std::vector<d::pathEntry>& entries, const d::describeSeams& seams, unsigned jobs = 4)
{
    d::describeSettings settings;
    settings.jobs = jobs;
    settings.seams = seams;
    visited out;
    d::describeEntries(entries, settings, [&](const d::describedFile& f) {
        out.paths.push_back(f.report.path);
        out.errors.push_back(f.json.value("error", ""));
        out.statuses.push_back(f.report.status);
    });
    return out;
}

// An exception in a describing thread is that file's failure, not an abort.
TEST(OrderedDescriber, AnExceptionIsReportedForItsFile)
{
    writeImages();
    const auto entries = entriesOf({"good-named.bin", "good-sectioned.bin", "corrupt-sectioned.bin"});
    d::describeSeams seams;
    seams.inspect = [](const d::pathEntry& entry, const d::inspectOptions& options) {
        if (entry.path.find("good-sectioned") != std::string::npos)
            throw std::bad_alloc();
        if (entry.path.find("corrupt") != std::string::npos)
            throw std::runtime_error("reader gave up");
        return d::describeEntry(entry, options);
    };
    const visited v = describeWith(entries, seams);
    ASSERT_EQ(v.paths.size(), 3u);
    EXPECT_EQ(v.paths[1], entries[1].path);
    EXPECT_EQ(v.errors, (std::vector<std::string>{"", "out of memory", "internal error: reader gave up"}));
    EXPECT_EQ(v.statuses, (std::vector<int>{fwStatusOk, fwStatusFailed, fwStatusFailed}));
}

// Out of memory while rendering a file's line is no one file's failure:
// it ends the run, on the calling thread, once the files before it are
// visited.
TEST(OrderedDescriber, ARenderingFailureEndsTheRunInOrder)
{
    writeImages();
    auto entries = entriesOf(std::vector<std::string>(40, "good-named.bin"));
    for (std::size_t i = 0; i < entries.size(); ++i)
        entries[i].openPath = std::to_string(i); // which entry, seen by the renderer
    for (unsigned jobs : {1u, 4u}) {
        SCOPED_TRACE(jobs);
        d::describeSettings settings;
        settings.jobs = jobs;
        settings.seams.inspect = [](const d::pathEntry& entry, const d::inspectOptions&) {
            return d::unreadableFile(entry.path, "not looked at");
        };
        settings.render = [&](const d::describedFile& f) -> std::string {
            if (f.entry.openPath == "10")
                throw std::bad_alloc();
            return f.entry.openPath;
        };
        std::vector<std::string> seen;
        EXPECT_THROW(d::describeEntries(entries, settings, [&](const d::describedFile& f) { seen.push_back(f.text); }),
                     std::bad_alloc);
        ASSERT_EQ(seen.size(), 10u);
        EXPECT_EQ(seen.back(), "9");
    }
}

// Threads that cannot be started leave the work to those that could, or
// to the calling thread.
TEST(OrderedDescriber, GoesOnWithTheThreadsItHas)
{
    writeImages();
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i)
        names.push_back(i % 2 == 0 ? "good-named.bin" : "corrupt-sectioned.bin");
    const auto entries = entriesOf(names);
    for (int allowed : {0, 1}) {
        SCOPED_TRACE(allowed);
        d::describeSeams seams;
        auto started = std::make_shared<int>(0);
        seams.startThread = [started, allowed](std::function<void()> work) {
            if ((*started)++ >= allowed)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            return std::thread(std::move(work));
        };
        const visited v = describeWith(entries, seams, 8);
        ASSERT_EQ(v.paths.size(), entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(v.paths[i], entries[i].path);
            EXPECT_EQ(v.statuses[i], i % 2 == 0 ? fwStatusOk : fwStatusCorrupt);
        }
    }
}

// The threads take entries from the source only as far as the window
// ahead of the file being visited, whatever the length of the list; a
// source that fails ends the list there, after the files before it.
TEST(OrderedDescriber, TakesEntriesOnlyAWindowAhead)
{
    writeImages();
    const std::string image = scratch().path("good-named.bin");
    const std::size_t count = 3000;
    for (unsigned jobs : {1u, 4u, 9u}) {
        SCOPED_TRACE(jobs);
        d::describeSettings settings;
        settings.jobs = jobs;
        settings.window = 2 * jobs + 1;
        std::atomic<std::size_t> produced{0};
        std::atomic<std::size_t> failAt{count + 1};
        // The walk runs on the calling thread only, so that its listings
        // are made and freed in one heap.
        const std::thread::id caller = std::this_thread::get_id();
        std::atomic<bool> walkedElsewhere{false};
        const d::entrySource source = [&](d::pathEntry* entry) {
            if (std::this_thread::get_id() != caller)
                walkedElsewhere = true;
            if (produced == failAt)
                throw std::runtime_error("listing went away");
            if (produced == count)
                return false;
            *entry = d::pathEntry{};
            entry->path = image;
            entry->error = std::to_string(produced); // which entry: reported as its error
            ++produced;
            return true;
        };
        std::size_t visitedCount = 0;
        std::size_t mostAhead = 0;
        bool inOrder = true;
        const auto visit = [&](const d::describedFile& f) {
            inOrder = inOrder && f.report.error == std::to_string(visitedCount);
            ++visitedCount;
            mostAhead = std::max(mostAhead, produced - visitedCount);
        };
        d::describeEntries(source, settings, visit);
        EXPECT_EQ(visitedCount, count);
        EXPECT_TRUE(inOrder);
        EXPECT_LE(mostAhead, settings.window);
        EXPECT_FALSE(walkedElsewhere);

        produced = 0;
        visitedCount = 0;
        failAt = 700;
        EXPECT_THROW(d::describeEntries(source, settings, visit), std::runtime_error);
        EXPECT_EQ(visitedCount, 700u);
        EXPECT_TRUE(inOrder);
    }
}

// What the visitor throws (a write error) ends the run once the threads
// are joined, and reaches the caller.
TEST(OrderedDescriber, AVisitorFailureStopsTheRun)
{
    writeImages();
    const auto entries = entriesOf(std::vector<std::string>(50, "good-named.bin"));
    d::describeSettings settings;
    settings.jobs = 4;
    std::size_t seen = 0;
    EXPECT_THROW(d::describeEntries(entries, settings,
                                    [&](const d::describedFile&) {
                                        if (++seen == 3)
                                            throw std::runtime_error("No space left on device");
                                    }),
                 std::runtime_error);
    EXPECT_EQ(seen, 3u);
}

// What the commands use: collect as describe does, and get each file's
// object, with its checks when asked, in order.
TEST(OrderedDescriber, DescribesTheCollectedFilesInOrder)
{
    const fs::path tree = scratch().path("collected");
    fs::create_directories(tree / "sub");
    imagebuild::writeFile((tree / "b.bin").string(), imagebuild::sectionedImage({{0x00010700, 1, bytes(100)}}));
    imagebuild::writeFile((tree / "a.bin").string(), imagebuild::namedImage("kevro-a.345-67.X/"));
    imagebuild::writeFile((tree / "sub" / "c.bin").string(), bytes(3));
    std::ofstream(scratch().path("collected.list")) << (tree / "a.bin").string() << "\n\n";
    d::collectOptions collect;
    collect.paths = {tree.string()};
    collect.walk.recursive = true;
    collect.filesFrom = scratch().path("collected.list");
    const d::collectedFiles files(collect);
    d::describeSettings settings;
    settings.jobs = 3;
    settings.inspect.sections = true;
    std::vector<nlohmann::ordered_json> seen;
    d::describeEntries(files.entries(), settings, [&](const d::describedFile& f) { seen.push_back(f.json); });
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0]["path"], (tree / "a.bin").string());
    EXPECT_EQ(seen[1]["sections"].size(), 1u);
    EXPECT_EQ(seen[2]["error"], "too short");
    EXPECT_EQ(seen[3]["path"], (tree / "a.bin").string());
    EXPECT_TRUE(files.rereadable());
}

// A stop asked for while every thread is busy on a file that does not
// end is seen by the waiting thread (it asks while it waits, not only when
// a file arrives): no more entries are taken, the threads are joined and
// the run ends with describeInterrupted.
TEST(OrderedDescriber, AStopIsSeenWhileEveryThreadIsBusy)
{
    writeImages();
    const auto entries = entriesOf(std::vector<std::string>(200, "good-named.bin"));
    for (unsigned jobs : {0u, 1u, 4u}) {
        SCOPED_TRACE(jobs);
        std::mutex mutex;
        std::condition_variable released;
        bool release = false;
        std::atomic<int> started{0};
        d::describeSettings settings;
        settings.jobs = jobs == 0 ? 1 : jobs;
        settings.window = 16 * settings.jobs;
        settings.seams.inspect = [&](const d::pathEntry& entry, const d::inspectOptions& options) {
            ++started;
            std::unique_lock<std::mutex> lock(mutex);
            released.wait(lock, [&] { return release; });
            return d::describeEntry(entry, options);
        };
        if (jobs == 0) {
            // No thread starts: the calling thread describes slow files,
            // and asks between them.
            settings.seams.startThread = [](std::function<void()>) -> std::thread {
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            };
            settings.seams.inspect = [&](const d::pathEntry& entry, const d::inspectOptions& options) {
                ++started;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return d::describeEntry(entry, options);
            };
        }
        int asked = 0;
        settings.interrupted = [&] {
            if (++asked < 3)
                return false;
            // The files being described end; no other starts.
            std::lock_guard<std::mutex> lock(mutex);
            release = true;
            released.notify_all();
            return true;
        };
        std::size_t seen = 0;
        EXPECT_THROW(d::describeEntries(entries, settings, [&](const d::describedFile&) { ++seen; }),
                     d::describeInterrupted);
        EXPECT_LE(static_cast<std::size_t>(started), settings.window + settings.jobs);
        EXPECT_LT(seen, entries.size());
    }
}

// A stop asked for while every result is ready when the calling thread
// comes back for it (each file takes no time, the visitor some): the
// calling thread never waits, so only its question between files sees the
// stop, and the run still ends early, with describeInterrupted.
TEST(OrderedDescriber, AStopIsSeenBetweenFilesWhoseResultsAreAlwaysReady)
{
    const auto entries = entriesOf(std::vector<std::string>(1000, "good-named.bin"));
    for (unsigned jobs : {0u, 1u, 4u}) {
        SCOPED_TRACE(jobs);
        d::describeSettings settings;
        settings.jobs = jobs == 0 ? 1 : jobs;
        settings.json = false;
        settings.seams.inspect = [](const d::pathEntry& entry, const d::inspectOptions&) {
            return d::unreadableFile(entry.path, "not looked at");
        };
        if (jobs == 0) {
            // No thread starts: the calling thread describes each file itself.
            settings.seams.startThread = [](std::function<void()>) -> std::thread {
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            };
        }
        int asked = 0;
        settings.interrupted = [&] { return ++asked >= 2; }; // about 100 ms in
        std::size_t seen = 0;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_THROW(d::describeEntries(entries, settings,
                                        [&](const d::describedFile&) {
                                            ++seen;
                                            std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                        }),
                     d::describeInterrupted);
        EXPECT_GE(asked, 2);
        // A thousand files take two seconds: the stop came long before.
        EXPECT_LT(seen, entries.size() / 2);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 1000);
    }
}

// The walk's directories are let go of on the describing threads, which
// may have descriptor tables of their own: each is closed in the
// process's table all the same, and no other file is. A tree of many
// directories of one file each, described on several threads, leaves the
// process with the descriptors it had, every file described.
TEST(OrderedDescriber, ClosesEveryDirectoryOfTheWalkAndNothingElse)
{
    const fs::path tree = scratch().path("one-file-directories");
    const bytes image = imagebuild::namedImage(namedText);
    constexpr int directories = 400;
    for (int i = 0; i < directories; ++i) {
        fs::create_directories(tree / ("d" + std::to_string(i)));
        imagebuild::writeFile((tree / ("d" + std::to_string(i)) / "a.bin").string(), image);
    }
    const auto openDescriptors = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
    };
    const auto before = openDescriptors();
    d::walkOptions options;
    options.recursive = true;
    options.listingThreads = 2;
    d::treeWalk walk(options);
    walk.start(tree.string());
    d::describeSettings settings;
    settings.jobs = 4;
    settings.window = 8; // slots, and the entries in them, let go of on the describing threads
    std::size_t described = 0;
    std::vector<std::string> errors;
    d::describeEntries([&](d::pathEntry* entry) { return walk.next(entry); }, settings,
                       [&](const d::describedFile& file) {
                           ++described;
                           if (!file.report.error.empty())
                               errors.push_back(file.report.path + ": " + file.report.error);
                       });
    EXPECT_EQ(described, static_cast<std::size_t>(directories));
    EXPECT_EQ(errors, std::vector<std::string>{});
    EXPECT_EQ(openDescriptors(), before);
}

} // namespace
} // namespace fwdesc::test
