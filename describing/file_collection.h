// The files a front end is asked to describe: the paths it was given (`-`
// for standard input), walked as the tree walk walks them, then those of a
// list file, read as the walk reaches them.
#ifndef FWDESC_DESCRIBING_FILE_COLLECTION_H
#define FWDESC_DESCRIBING_FILE_COLLECTION_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "describing/file_identity.h"
#include "describing/tree_walk.h"

namespace fwdesc::describing {

class inputLines;
class stdinSpool;

struct collectOptions {
    std::vector<std::string> paths; // `-` for standard input
    walkOptions walk;               // -r, -L
    std::string filesFrom;          // a list file (`-`: standard input); empty for none
    bool nullSeparated = false;     // the list is NUL-separated, not one path a line
    unsigned jobs = 0;              // describing threads; 0 for one a core
    // The temporary files this process is writing its outputs into (named
    // as temporaryOutputName names them): a walk that meets one in a
    // directory skips it. A file of such a name that is none of these is
    // described as any other.
    std::vector<fileIdentity> ownTemporaries;
};

// Hands out the files to describe one at a time, in list order, into
// `entry`; false when there are no more. One caller at a time.
using entrySource = std::function<bool(pathEntry* entry)>;

// The files to describe, walked only as the entries are asked for, and
// what they need kept alive.
class collectedFiles {
public:
    // Spools standard input when `-` is among the paths and opens the
    // list, if given; walks nothing yet. Throws inputError for a list that
    // cannot be read. `-` must not be both a path and the list.
    explicit collectedFiles(const collectOptions& options);
    ~collectedFiles();
    collectedFiles(const collectedFiles&) = delete;
    collectedFiles& operator=(const collectedFiles&) = delete;

    // A walk over all of them from the start: the paths in order, then the
    // listed ones (a `-` in a list is a file named `-`). It throws what
    // reading the list throws (inputError, malformedInput for an entry
    // over maxListEntry), and malformedInput for an entry of a list of
    // lines that holds a NUL. These files must outlive it. `emptyTree`,
    // when given, is told of each path whose walk found no file, as the
    // walk leaves it.
    entrySource entries(std::function<void(const std::string& path)> emptyTree = {}) const;

    // Whether entries() may be called more than once: not when the list
    // comes down a pipe.
    bool rereadable() const;

private:
    collectOptions options_;
    std::shared_ptr<stdinSpool> spool_;
    std::unique_ptr<inputLines> list_;
};

} // namespace fwdesc::describing

#endif
