// Turns the command line's paths into the list of files to describe.
#ifndef FWDESC_TOOL_PATHS_H
#define FWDESC_TOOL_PATHS_H

#include <string>
#include <vector>

namespace fwdesc::tool {

struct pathOptions {
    bool recursive = false;      // describe what directories hold
    bool followSymlinks = false; // inside directories, follow symbolic links
};

// A file to describe, or a path already known to be unreadable.
struct pathEntry {
    std::string path;
    std::string error;    // set when the path cannot be described at all
    std::string openPath; // where to open it when not at `path` (standard input)

    const std::string& pathToOpen() const { return openPath.empty() ? path : openPath; }
};

// Each argument in order; inside a directory its entries sorted by name,
// recursively. A symbolic link met inside a directory is skipped unless
// links are followed; a directory met again on its own path (a link loop)
// is reported, not entered.
std::vector<pathEntry> expandPaths(const std::vector<std::string>& arguments,
                                   const pathOptions& options);

} // namespace fwdesc::tool

#endif
