/*
 * Turns the shared file arguments into a collection of paths and describes them. addCollectOptions
 * fills collectOptions, collectFiles checks them and builds the collection, and describeCollected
 * passes each result to the caller's visitor while gathering the exit status. The remaining
 * functions word the messages for standard error.
 */
#include "file_arguments.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "describing/escape_text.h"
#include "exit_status.h"
#include "output.h"

namespace fwdesc::tool {

void addCollectOptions(CLI::App& command, collectOptions& options)
{
    command.add_option("paths", options.paths,
                       "Image files (directories with -r); - for standard input");
    command.add_flag("-r,--recursive", options.walk.recursive, "Describe the files in directories");
    command.add_flag("-L,--follow-symlinks", options.walk.followSymlinks,
                     "Follow symbolic links met inside directories");
    command.add_option("-j,--jobs", options.jobs, "Files described at once (default: cores)")
        ->check(CLI::Range(1u, 1024u));
    command.add_option("--files-from", options.filesFrom,
                       "Also describe the paths listed in FILE, one a line; - for standard input");
    command.add_flag("-0,--null", options.nullSeparated,
                     "The --files-from list is NUL-separated, as find -print0 writes it");
}

// The failed status is replaced by 16 so that it can be ORed with the others: files with 2, 8 and
// a failure give 2 | 8 | 16 = 26.
int exitBits(const fileReport& report)
{
    return report.status == fwStatusFailed ? exitUnreadable : report.status;
}

std::unique_ptr<describing::collectedFiles> collectFiles(const collectOptions& options)
{
    if (options.paths.empty() && options.filesFrom.empty())
        throw usageError("no files given (PATH..., - for standard input, or --files-from FILE)");
    // Standard input can be consumed only once, so it cannot serve as an image and as the list.
    if (options.filesFrom == "-" && std::find(options.paths.begin(), options.paths.end(), "-") != options.paths.end())
        throw usageError("standard input cannot be both a path (-) and the list (--files-from -)");
    // With -r, a few threads list the directories the walk is about to
    // reach while the others describe: the walk then waits for no listing.
    collectOptions walked = options;
    // hardware_concurrency may return 0 when the count is unknown; max keeps at least one thread.
    const unsigned jobs = options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
    // One job gives one listing thread, and 16 jobs give 4.
    walked.walk.listingThreads = std::min(jobs, 4u);
    return std::make_unique<describing::collectedFiles>(walked);
}

namespace {

void warnOfEmptyTree(const std::string& path)
{
    flushOut();
    std::fprintf(stderr, "fwdesc: %s: holds no file to describe\n", describing::pathText(path).c_str());
}

} // namespace

// The hint is added only where -r would help: the path is a directory and the run was not
// recursive.
std::string fileErrorLine(const describedFile& file, bool recursive)
{
    std::string line = "fwdesc: " + describing::pathText(file.entry.path) + ": " + file.report.error;
    if (!recursive && file.report.failure == describeFailure::directory)
        line += " (use -r to describe what it holds)";
    return line + "\n";
}

// Returns an empty string for 0, so callers can print the result without testing the count.
std::string lackOfDescriptorsLine(std::size_t count)
{
    if (count == 0)
        return {};
    return "fwdesc: " + std::to_string(count) + (count == 1 ? " file" : " files") +
           " could not be opened: too many open files (raise ulimit -n)\n";
}

// With a null `lackingDescriptors` this function prints the closing line itself; otherwise it
// stores the count there and leaves the printing to the caller, who may have a progress line to
// finish first.
int describeCollected(const describing::collectedFiles& files, const describeSettings& settings,
                      const std::function<void(const describedFile&)>& visit, bool warnOfEmptyTrees,
                      std::size_t* lackingDescriptors)
{
    int exitStatus = 0;
    std::size_t lacking = 0;
    const auto entries = warnOfEmptyTrees ? files.entries(warnOfEmptyTree) : files.entries();
    describing::describeEntries(entries, settings, [&](const describedFile& file) {
        // Gathered before the visitor runs, so a file counts towards the exit status whether or
        // not the visitor shows it.
        exitStatus |= exitBits(file.report);
        if (describing::lackedDescriptors(file.report))
            ++lacking;
        visit(file);
    });
    if (lackingDescriptors != nullptr) {
        *lackingDescriptors = lacking;
    } else if (lacking != 0) {
        flushOut();
        std::fputs(lackOfDescriptorsLine(lacking).c_str(), stderr);
    }
    return exitStatus;
}

} // namespace fwdesc::tool
