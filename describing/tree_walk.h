// The one walk over the paths a front end is given: each path itself, or
// with `recursive` what its directories hold, sorted by name, depth
// first, without recursion (a tree of any depth). A directory is listed
// only when the walk reaches it, so what is held is the rest of the
// listing of each directory on the way down, never the whole tree.
//
// What the walk finds inside a directory is opened relative to that
// directory's descriptor, never again by its path. Unless links are
// followed, a symbolic link met inside a directory is skipped, files are
// opened without following a link, and directories are entered the same
// way: an entry that was swapped for a link (or for anything else) between
// the listing and the opening is reported as changed during the walk and
// is not described. A directory met again on its own path (a link loop,
// with links followed) is reported, not entered.
//
// The walks of a process, its ordered describers and listing threads hold
// together at most descriptorBudget() descriptors of the process's table,
// whatever the number of threads, the window or the shape of the tree:
// when the budget is reached, a directory no thread is using is closed,
// and opened again when it is needed, from its parent, from a child of it
// still open, or down from where the walk started, and only if it is still
// the directory listed (its device and inode): an entry whose directory
// was swapped meanwhile is changed during the walk. Or, when every one is
// in use, the thread waits for one. A file is reported as "Too many open
// files" only when the system refused it with every directory the budget
// could close closed (the host holds the rest).
#ifndef FWDESC_DESCRIBING_TREE_WALK_H
#define FWDESC_DESCRIBING_TREE_WALK_H

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "file_status.h"
#include "image_file.h"

namespace fwdesc::describing {

// What the walk reports for an entry that is no longer what its
// directory's listing said when it is opened.
extern const char* const changedDuringWalk;

struct walkOptions {
    bool recursive = false;      // describe what directories hold
    bool followSymlinks = false; // inside directories, follow symbolic links
    // Called with an entry's path after its directory was listed and just
    // before the entry is opened (or, for a directory, entered): a seam
    // for tests, which change the tree there.
    std::function<void(const std::string& path)> beforeOpen;
    // Threads that list the directories the walk is about to reach, a
    // bounded number ahead of it, so that listing runs beside describing;
    // 0: the walk lists each directory itself when it reaches it. The
    // order of the entries is the same either way.
    unsigned listingThreads = 0;
    // Hand out each directory entered (before what it holds) and each
    // directory held (see treeWalk::hold) as entries of their own.
    bool reportDirectories = false;
};

// What a listing said an entry is.
enum class listedType : unsigned char { regular, directory, other, unknown };

// What an entry the walk hands out stands for: a file to describe (or a
// path that cannot be), or, when the walk reports directories, a directory
// it entered or one it held and did not enter.
enum class walkItem : unsigned char { file, directory, held };

// A directory the walk is in, open for opening what it holds.
class openDirectory;

// A file to describe, or a path already known to be unreadable.
struct pathEntry {
    std::string path;     // as given, or as found under a directory
    std::string error;    // set when the path cannot be described at all
    std::string openPath; // where to open it when not at `path` (standard input)
    // For an entry found in a directory: that directory, the entry's name
    // in it and what its listing said it is.
    std::shared_ptr<const openDirectory> directory;
    std::string name;
    listedType listed = listedType::unknown;
    walkItem item = walkItem::file;

    const std::string& pathToOpen() const { return openPath.empty() ? path : openPath; }
};

// The descriptors of the process's table that the walks, ordered
// describers and listing threads of this process hold at once, together,
// at most: RLIMIT_NOFILE's soft limit when first asked for, less the
// descriptors the process held then and room for those it opens later (an
// eighth of the limit, at least 16); never fewer than 4. A host that holds
// N descriptors and allows N + descriptorBudget() sees no open of the
// layer's fail.
std::size_t descriptorBudget();
// How many of them are held now.
std::size_t descriptorsHeld();

// The room an entry's open file takes in the budget, when it was opened
// in the process's table: given back when this ends or is released, after
// the file is closed (declare it before the file).
class heldDescriptor {
public:
    heldDescriptor() = default;
    ~heldDescriptor() { release(); }
    heldDescriptor(const heldDescriptor&) = delete;
    heldDescriptor& operator=(const heldDescriptor&) = delete;

    void release() noexcept;

private:
    friend void openEntry(const pathEntry&, std::optional<imageFile>*, std::string*, heldDescriptor*);
    bool held_ = false;
};

// Opens the entry into `file`: relative to its directory when it was
// found in one, else by its path. Empty with `error` set when what was
// opened is not what the listing said (changedDuringWalk), or when its
// directory could not be reached again. The room the file takes in the
// budget is kept in `held`.
void openEntry(const pathEntry& entry, std::optional<imageFile>* file, std::string* error, heldDescriptor* held);

// The status of the entry's file, asked where openEntry would open it
// (a link itself, inside a directory, unless links are followed), without
// opening it: 0, or the system's error number.
int statEntry(const pathEntry& entry, fileStatus* status);

// Closes the walk's descriptors let go of on threads with descriptor
// tables of their own (privateDescriptorTable): their numbers name
// nothing, or other files, there, so they wait, still counted in the
// budget, for a thread of the process's table to close them. A thread
// that needs room closes them too. On a thread of the process's table.
void closeDeferredDescriptors() noexcept;
// How many wait to be closed.
std::size_t deferredDescriptors() noexcept;

// Gives the thread that makes it a descriptor table of its own, for as
// long as the thread lives, where the system allows it (Linux): the
// thread's opens and closes then wait for no other thread's, and take
// nothing of the budget. What the walk found in a directory is opened
// through the same directory reached again in the thread's own table.
// Only for a thread started to describe files, which ends when that work
// does and meanwhile uses no descriptor of the process's but standard
// input, output and error. Where it cannot be had, the thread goes on
// with the process's table.
class privateDescriptorTable {
public:
    privateDescriptorTable();
    ~privateDescriptorTable();
    privateDescriptorTable(const privateDescriptorTable&) = delete;
    privateDescriptorTable& operator=(const privateDescriptorTable&) = delete;

    // Whether this thread took one.
    bool taken() const;
    // The descriptor, in this thread's table, of the walk's `directory`;
    // -1 with `*error` set to why when it cannot be had.
    int reach(const std::shared_ptr<const openDirectory>& directory, std::string* error);

private:
    std::shared_ptr<const openDirectory> directory_; // the walk's; held, so never mistaken for another
    int descriptor_ = -1;
};

class treeWalk {
public:
    explicit treeWalk(walkOptions options);
    ~treeWalk();
    treeWalk(const treeWalk&) = delete;
    treeWalk& operator=(const treeWalk&) = delete;

    // Walks `path`: called when the walk before it is done (next gave false).
    void start(const std::string& path);
    // Walks `path`, a directory an earlier walk held: entered as a walk
    // enters what it finds (through no link unless links are followed), and
    // not when it is one of `above`, the identities of the directories the
    // held one was in (directoriesAbove).
    void startHeld(const std::string& path, std::vector<std::string> above);

    // From now on, a directory met inside another is handed out as held
    // (its path, walkItem::held) and not entered: a caller that shares a
    // walk out walks it later with startHeld.
    void hold() { holding_ = true; }

    // The identities of the directories the walk is in, outermost first:
    // what startHeld needs to see a loop come back through a held directory.
    std::vector<std::string> directoriesAbove() const;

    // The next entry of the walk; false when the paths started are done.
    bool next(pathEntry* entry);

    // The entries listed from directories and not yet handed out.
    std::size_t listedEntries() const;

private:
    struct listing;
    class listingAhead;
    struct child {
        std::string name;
        listedType type;
        std::shared_ptr<listing> ahead = nullptr; // a directory being listed ahead of the walk
    };
    struct level {
        std::string path;
        std::string identity; // to see a link loop come back to it
        // Held while entries remain to be handed out; the entries handed
        // out hold it on their own for as long as they need it.
        std::shared_ptr<const openDirectory> directory;
        std::vector<child> entries; // sorted by name; without skipped links
        std::size_t next = 0;
        std::size_t scanned = 0; // the entries from here on are not yet listed ahead
    };

    // Opens the directory `name` of `parent` and lists it into `out`.
    static void listChild(const std::shared_ptr<const openDirectory>& parent, const std::string& name,
                          const std::string& path, listing* out);
    // Lists an open directory into `out`, sorted by name.
    static void listOpen(std::shared_ptr<const openDirectory> directory, listing* out);
    // Goes down into the directory listed, `entry` set to it; false with
    // `entry` set to why when it cannot be entered (a loop, a listing that
    // failed).
    bool enter(const std::string& path, listing&& listed, pathEntry* entry);
    // Hands the listing threads the next directories the walk will reach,
    // deepest first, up to the window.
    void listAhead();

    std::shared_ptr<const walkOptions> options_;
    std::optional<std::string> started_; // not yet looked at
    bool startedHeld_ = false;           // started_ is a held directory
    std::vector<std::string> above_;     // the directories a held one was in
    bool holding_ = false;
    std::vector<level> stack_;           // the directories the walk is in
    std::size_t listedAhead_ = 0;        // listings handed to the threads and not yet entered
    // The directory of the level the walk last left: when the walk goes
    // back up to its parent, closed for want of room, the parent is opened
    // again through it.
    std::shared_ptr<const openDirectory> lastLeft_;
    std::unique_ptr<listingAhead> ahead_; // last: its threads end first
};

} // namespace fwdesc::describing

#endif
