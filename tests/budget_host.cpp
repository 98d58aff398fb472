// A host of the describing layer for the descriptor budget's tests, run by
// them with RLIMIT_NOFILE set before it starts. It walks trees and
// describes what it finds as the tool and the census do, and prints what
// it found, one line a walk and one line a file that failed:
//
//   fwdesc_budget_host fit TREE JOBS WALKS SPARE
//       asks the budget B, counts its own descriptors N, sets RLIMIT_NOFILE
//       to N + B + SPARE (what a sanitizer's runtime needs of its own) and
//       runs WALKS walks of TREE at once, each on a thread of its own (as a
//       census worker's threads do), each describing on JOBS threads with
//       listing threads, and a walk alone (fwdesc.walk's).
//   fit-one TREE JOBS SPARE
//       the same with one walk, and also describes every entry of the walk
//       after the walk is over, holding them all.
//   swap TREE DIRECTORY
//       walks TREE holding every entry, so that the budget closes most of
//       their directories, puts another directory with another file in the
//       place of TREE/DIRECTORY, then describes them, on this thread and
//       on describing threads.
//   exhaust TREE
//       takes every descriptor itself, walks TREE, then lets go of eight
//       and walks it again.
//
// Its lines: "budget B own N", "walk K files F failed E", "fail PATH: ERROR",
// "vendor PATH: VENDOR".
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "describing/facts.h"
#include "describing/ordered_describer.h"
#include "describing/tree_walk.h"

namespace d = fwdesc::describing;

namespace {

std::mutex printing;

void say(const std::string& line)
{
    std::lock_guard<std::mutex> lock(printing);
    std::fputs((line + "\n").c_str(), stdout);
}

std::size_t ownDescriptors()
{
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* item = ::readdir(dir))
            if (item->d_name[0] != '.')
                ++count;
        ::closedir(dir);
        return count - 1; // not the listing's
    }
    return 3;
}

struct walked {
    std::size_t files = 0;
    std::size_t failed = 0;
};

// Walks `tree` and describes what it finds on `jobs` threads, as the tool does.
walked describeTree(const std::string& tree, unsigned jobs, const std::string& label)
{
    d::walkOptions options;
    options.recursive = true;
    options.listingThreads = std::min(jobs, 4u);
    d::treeWalk walk(options);
    walk.start(tree);
    d::describeSettings settings;
    settings.jobs = jobs;
    settings.json = false;
    walked out;
    d::describeEntries([&](d::pathEntry* entry) { return walk.next(entry); }, settings,
                       [&](const d::describedFile& file) {
                           ++out.files;
                           if (!file.report.error.empty()) {
                               ++out.failed;
                               say("fail " + file.report.path + ": " + file.report.error + " (" + label + ")");
                           }
                       });
    return out;
}

// Walks without describing, as fwdesc.walk does.
walked walkOnly(const std::string& tree)
{
    d::walkOptions options;
    options.recursive = true;
    d::treeWalk walk(options);
    walk.start(tree);
    walked out;
    for (d::pathEntry entry; walk.next(&entry);) {
        ++out.files;
        if (!entry.error.empty()) {
            ++out.failed;
            say("fail " + entry.path + ": " + entry.error + " (walk)");
        }
    }
    return out;
}

void report(const std::string& label, const walked& w)
{
    say("walk " + label + " files " + std::to_string(w.files) + " failed " + std::to_string(w.failed));
}

// The budget, and the limit set to this host's own descriptors and it.
void fitLimit(std::size_t spare)
{
    const std::size_t budget = d::descriptorBudget();
    const std::size_t own = ownDescriptors();
    struct rlimit limit;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(own + budget + spare);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        std::perror("setrlimit");
    say("budget " + std::to_string(budget) + " own " + std::to_string(own));
}

int fit(const std::string& tree, unsigned jobs, unsigned walks, std::size_t spare)
{
    fitLimit(spare);
    std::vector<std::thread> threads;
    for (unsigned k = 0; k < walks; ++k)
        threads.emplace_back([&, k] { report(std::to_string(k), describeTree(tree, jobs, std::to_string(k))); });
    report("alone", walkOnly(tree));
    for (std::thread& t : threads)
        t.join();
    if (d::descriptorsHeld() != 0)
        say("held " + std::to_string(d::descriptorsHeld()) + " at the end");
    return 0;
}

int fitOne(const std::string& tree, unsigned jobs, std::size_t spare)
{
    fitLimit(spare);
    report("0", describeTree(tree, jobs, "0"));
    // Every entry held, then described on the describing threads.
    d::walkOptions options;
    options.recursive = true;
    d::treeWalk walk(options);
    walk.start(tree);
    std::vector<d::pathEntry> entries;
    for (d::pathEntry entry; walk.next(&entry);)
        entries.push_back(std::move(entry));
    d::describeSettings settings;
    settings.jobs = jobs;
    settings.json = false;
    walked held;
    d::describeEntries(entries, settings, [&](const d::describedFile& file) {
        ++held.files;
        if (!file.report.error.empty()) {
            ++held.failed;
            say("fail " + file.report.path + ": " + file.report.error + " (held)");
        }
    });
    report("held", held);
    return 0;
}

int swap(const std::string& tree, const std::string& directory, const std::string& image)
{
    say("budget " + std::to_string(d::descriptorBudget()) + " own " + std::to_string(ownDescriptors()));
    d::walkOptions options;
    options.recursive = true;
    d::treeWalk walk(options);
    walk.start(tree);
    std::vector<d::pathEntry> entries;
    for (d::pathEntry entry; walk.next(&entry);)
        entries.push_back(std::move(entry));
    if (d::descriptorsHeld() > d::descriptorBudget())
        say("held " + std::to_string(d::descriptorsHeld()) + " over the budget");
    // Another directory in its place, with another file of the same name.
    const std::string place = tree + "/" + directory;
    if (std::rename(place.c_str(), (tree + "/moved-away").c_str()) != 0 || ::mkdir(place.c_str(), 0700) != 0 ||
        std::system(("cp '" + image + "' '" + place + "/image.bin'").c_str()) != 0) {
        std::perror("swap");
        return 1;
    }
    for (const d::pathEntry& entry : entries) {
        const d::fileReport r = d::describeEntry(entry, {});
        say((r.error.empty() ? "vendor " + entry.path + ": " + d::fieldText(r.record.vendor)
                             : "fail " + entry.path + ": " + r.error) +
            " (this thread)");
    }
    d::describeSettings settings;
    settings.jobs = 4;
    settings.json = false;
    d::describeEntries(entries, settings, [&](const d::describedFile& file) {
        const d::fileReport& r = file.report;
        say((r.error.empty() ? "vendor " + r.path + ": " + d::fieldText(r.record.vendor)
                             : "fail " + r.path + ": " + r.error) +
            " (threads)");
    });
    return 0;
}

int exhaust(const std::string& tree)
{
    say("budget " + std::to_string(d::descriptorBudget()) + " own " + std::to_string(ownDescriptors()));
    std::vector<int> taken;
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        taken.push_back(fd);
    }
    report("exhausted", describeTree(tree, 4, "exhausted"));
    for (int i = 0; i < 8 && !taken.empty(); ++i) {
        ::close(taken.back());
        taken.pop_back();
    }
    report("eight", describeTree(tree, 4, "eight"));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 5 && args[0] == "fit")
        return fit(args[1], static_cast<unsigned>(std::stoul(args[2])), static_cast<unsigned>(std::stoul(args[3])),
                   std::stoul(args[4]));
    if (args.size() == 4 && args[0] == "fit-one")
        return fitOne(args[1], static_cast<unsigned>(std::stoul(args[2])), std::stoul(args[3]));
    if (args.size() == 4 && args[0] == "swap")
        return swap(args[1], args[2], args[3]);
    if (args.size() == 2 && args[0] == "exhaust")
        return exhaust(args[1]);
    std::fputs("usage: fwdesc_budget_host fit TREE JOBS WALKS SPARE | fit-one TREE JOBS SPARE | swap TREE DIRECTORY IMAGE | "
               "exhaust TREE\n",
               stderr);
    return 2;
}
