#include "file_arguments.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <stdexcept>

#include "exit_status.h"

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

int exitBits(const fileReport& report)
{
    return report.status == fwStatusFailed ? exitUnreadable : report.status;
}

std::unique_ptr<describing::collectedFiles> collectFiles(const collectOptions& options)
{
    if (options.paths.empty() && options.filesFrom.empty())
        throw usageError("no files given (PATH..., - for standard input, or --files-from FILE)");
    if (options.filesFrom == "-" && std::find(options.paths.begin(), options.paths.end(), "-") != options.paths.end())
        throw usageError("standard input cannot be both a path (-) and the list (--files-from -)");
    return std::make_unique<describing::collectedFiles>(options);
}

int describeCollected(const describing::collectedFiles& files, const describeSettings& settings,
                      const std::function<void(const describedFile&)>& visit)
{
    int exitStatus = 0;
    describing::describeEntries(files.entries(), settings, [&](const describedFile& file) {
        exitStatus |= exitBits(file.report);
        visit(file);
    });
    return exitStatus;
}

} // namespace fwdesc::tool
