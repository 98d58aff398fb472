/*
 * Walks a path depth first without recursion, on a stack with one listing for each directory the
 * walk is inside. start only stores the path; each call of next goes on until it has one file or
 * one unreadable path to hand out. enter lists and sorts a directory and pushes it, and next pops
 * it once its entries are used up.
 */
#include "paths.h"

#include <algorithm>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fwdesc::tool {

namespace {

namespace fs = std::filesystem;

// What identifies a directory, to see a link loop coming back to it.
std::string directoryIdentity(const fs::path& dir)
{
#ifdef _WIN32
    std::error_code ec;
    return fs::canonical(dir, ec).string();
#else
    // stat follows links, so a link to a directory gets its target's identity. The device is part
    // of it because inode numbers repeat between file systems.
    struct stat status;
    if (stat(dir.c_str(), &status) != 0)
        return dir.string();
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
#endif
}

// Names sort by their bytes (on Windows, by the narrow form of the name).
bool nameBefore(const fs::path& a, const fs::path& b)
{
#ifdef _WIN32
    return a.string() < b.string();
#else
    return a.native() < b.native();
#endif
}

} // namespace

pathWalker::pathWalker(const pathOptions& options) : options_(options) {}

void pathWalker::start(const std::string& path)
{
    started_ = fs::path(path);
}

bool pathWalker::next(pathEntry* entry)
{
    for (;;) {
        fs::path path;
        bool isDirectory = false;
        if (started_) {
            path = std::move(*started_);
            started_.reset();
            std::error_code ec;
            // is_directory follows links, so a started path that is a link to a directory is
            // entered even without followSymlinks.
            isDirectory = options_.recursive && fs::is_directory(path, ec);
        } else {
            if (stack_.empty())
                return false;
            directory& top = stack_.back();
            if (top.next == top.entries.size()) {
                stack_.pop_back();
                continue;
            }
            // The index moves on before enter is called: enter pushes onto stack_, which can move
            // its elements and leave `top` and `next` dangling.
            child& next = top.entries[top.next++];
            path = top.path / next.name;
            next.name = fs::path(); // handed out: its memory goes
            isDirectory = next.directory;
        }
        if (isDirectory) {
            // enter has already put the path and its error in `entry`, so the failure is handed
            // out like a file and the walk goes on with the next sibling.
            if (!enter(path, entry))
                return true;
            continue;
        }
        *entry = {path.string(), {}, {}};
        return true;
    }
}

bool pathWalker::enter(const fs::path& dir, pathEntry* entry)
{
    std::string identity = directoryIdentity(dir);
    const auto onPath = [&](const directory& d) { return d.identity == identity; };
    // Only the directories above this one are compared. A directory reached through two sibling
    // links is therefore walked twice, and only a link back to an ancestor is a loop.
    if (std::any_of(stack_.begin(), stack_.end(), onPath)) {
        *entry = {dir.string(), "directory loop", {}};
        return false;
    }
    // What each entry is comes with the listing where the system gives
    // it (no look at the file then), else from the file itself.
    std::error_code ec;
    std::vector<child> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (!options_.followSymlinks && it->is_symlink(typeError))
            continue;
        // Only the name is stored, and next joins it to the directory's path. A followed link to a
        // directory counts as a directory; a dangling one is handed out as a file.
        entries.push_back({it->path().filename(), it->is_directory(typeError)});
    }
    // A listing that breaks off midway is dropped whole, and the directory is reported instead.
    if (ec) {
        *entry = {dir.string(), ec == std::errc::permission_denied ? "permission denied" : ec.message(), {}};
        return false;
    }
    std::sort(entries.begin(), entries.end(),
              [](const child& a, const child& b) { return nameBefore(a.name, b.name); });
    stack_.push_back({dir, std::move(identity), std::move(entries), 0});
    return true;
}

std::size_t pathWalker::listedEntries() const
{
    std::size_t held = 0;
    // A directory with 5 entries of which 2 were handed out adds 3.
    for (const directory& d : stack_)
        held += d.entries.size() - d.next;
    return held;
}

} // namespace fwdesc::tool
