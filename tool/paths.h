// Turns the command line's paths into the files to describe, one at a
// time, so that a walk over a large tree holds no more than the listings
// of the directories it is in.
#ifndef FWDESC_TOOL_PATHS_H
#define FWDESC_TOOL_PATHS_H

#include <cstddef>
#include <filesystem>
#include <optional>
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

// Walks one path after another and hands out their entries in order:
// the path itself, or with `recursive` a directory's entries sorted by
// name, depth first. A symbolic link met inside a directory is skipped
// unless links are followed; a directory met again on its own path (a
// link loop) is reported, not entered. A directory is listed only when
// the walk reaches it, so what is held is the rest of the listing of each
// directory on the way down, never the whole tree.
class pathWalker {
public:
    explicit pathWalker(const pathOptions& options);

    // Walks `path`: called when the walk before it is done (next gave false).
    void start(const std::string& path);

    // The next entry of the walk; false when the paths started are done.
    bool next(pathEntry* entry);

    // The entries listed from directories and not yet handed out.
    std::size_t listedEntries() const;

private:
    struct child {
        std::filesystem::path name;
        bool directory; // to be entered
    };
    struct directory {
        std::filesystem::path path;
        std::string identity;       // to see a link loop come back to it
        std::vector<child> entries; // sorted by name; without skipped links
        std::size_t next = 0;
    };

    // Lists `dir` and goes down into it; false with `entry` set when it
    // cannot be entered (a loop, a listing that failed).
    bool enter(const std::filesystem::path& dir, pathEntry* entry);

    pathOptions options_;
    std::optional<std::filesystem::path> started_; // not yet looked at
    std::vector<directory> stack_;     // the directories the walk is in
};

} // namespace fwdesc::tool

#endif
