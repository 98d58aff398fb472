#include "tree_walk.h"

#include "describing/descriptor_budget.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <cerrno>
#include <cstring>
#include <utility>

#ifdef _WIN32
#include <filesystem>
#include <system_error>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__linux__) && __has_include(<linux/close_range.h>)
#include <linux/close_range.h>
#endif
#endif

// The thread sanitizer follows descriptors by their numbers, in one table
// for the process: under it, the threads keep to that table.
#if defined(__SANITIZE_THREAD__)
#define FWDESC_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FWDESC_THREAD_SANITIZER 1
#endif
#endif

// Where a thread can take a descriptor table of its own.
#if defined(CLOSE_RANGE_UNSHARE) && defined(SYS_close_range) && !defined(FWDESC_THREAD_SANITIZER)
#define FWDESC_OWN_DESCRIPTOR_TABLES 1
#endif

namespace fwdesc::describing {

const char* const changedDuringWalk = "changed during the walk";

#ifdef _WIN32

// On Windows the walk goes by paths: the directory's, and each entry's
// name under it.
class openDirectory {
public:
    openDirectory(std::filesystem::path path, std::shared_ptr<const walkOptions> options)
        : path_(std::move(path)), options_(std::move(options))
    {
    }
    const std::filesystem::path& path() const { return path_; }
    const walkOptions& options() const { return *options_; }
    const std::shared_ptr<const walkOptions>& sharedOptions() const { return options_; }

private:
    std::filesystem::path path_;
    std::shared_ptr<const walkOptions> options_;
};

namespace {

namespace fs = std::filesystem;

std::shared_ptr<const openDirectory> openTopDirectory(const std::string& path,
                                                      const std::shared_ptr<const walkOptions>& options,
                                                      std::string*)
{
    std::error_code ec;
    if (!fs::is_directory(path, ec))
        return nullptr;
    return std::make_shared<openDirectory>(fs::path(path), options);
}

// Enters a directory the walk found, or held, at `path`.
bool openFoundDirectory(const fs::path& path, const std::shared_ptr<const walkOptions>& options,
                        std::shared_ptr<const openDirectory>* out, std::string* error)
{
    std::error_code ec;
    if (!fs::is_directory(path, ec)) {
        *error = changedDuringWalk;
        return false;
    }
    *out = std::make_shared<openDirectory>(path, options);
    return true;
}

bool openChildDirectory(const std::shared_ptr<const openDirectory>& parent, const std::string& name,
                        std::shared_ptr<const openDirectory>* out, std::string* error)
{
    return openFoundDirectory(parent->path() / fs::path(name), parent->sharedOptions(), out, error);
}

bool openHeldDirectory(const std::string& path, const std::shared_ptr<const walkOptions>& options,
                       std::shared_ptr<const openDirectory>* out, std::string* error)
{
    return openFoundDirectory(fs::path(path), options, out, error);
}

std::string identityOf(const openDirectory& dir)
{
    std::error_code ec;
    return fs::canonical(dir.path(), ec).string();
}

template <typename Child>
bool listDirectory(const std::shared_ptr<const openDirectory>& directory, std::vector<Child>* entries,
                   std::string* error)
{
    const openDirectory& dir = *directory;
    std::error_code ec;
    for (fs::directory_iterator it(dir.path(), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (!dir.options().followSymlinks && it->is_symlink(typeError))
            continue;
        const listedType type = it->is_directory(typeError)      ? listedType::directory
                                : it->is_regular_file(typeError) ? listedType::regular
                                                                 : listedType::unknown;
        entries->push_back({it->path().filename().string(), type});
    }
    if (ec) {
        *error = ec == std::errc::permission_denied ? "permission denied" : ec.message();
        return false;
    }
    return true;
}

std::string childPath(const std::string& dir, const std::string& name)
{
    return (fs::path(dir) / fs::path(name)).string();
}

// Nothing is closed there (the walk holds no handle).
void reopenIfClosed(const std::shared_ptr<const openDirectory>&) {}

} // namespace

void heldDescriptor::release() noexcept
{
    held_ = false;
}

void openEntry(const pathEntry& entry, std::optional<imageFile>* file, std::string* error, heldDescriptor*)
{
    error->clear();
    if (entry.directory == nullptr) {
        file->emplace(entry.pathToOpen().c_str());
        return;
    }
    if (entry.directory->options().beforeOpen)
        entry.directory->options().beforeOpen(entry.path);
    file->emplace((entry.directory->path() / fs::path(entry.name)).string().c_str());
}

int statEntry(const pathEntry& entry, fileStatus* status)
{
    if (entry.directory == nullptr)
        return statPath(entry.pathToOpen().c_str(), status);
    return statPath((entry.directory->path() / fs::path(entry.name)).string().c_str(), status);
}

// Windows gives a process one table of handles, with no lock to share
// that the walk would need to avoid.
privateDescriptorTable::privateDescriptorTable() = default;
privateDescriptorTable::~privateDescriptorTable() = default;
bool privateDescriptorTable::taken() const { return false; }
int privateDescriptorTable::reach(const std::shared_ptr<const openDirectory>&, std::string*) { return -1; }

void closeDeferredDescriptors() noexcept {}
std::size_t deferredDescriptors() noexcept { return 0; }
std::size_t descriptorBudget() { return budget::size(); }
std::size_t descriptorsHeld() { return budget::held(); }

#else

namespace {

// The table of the thread, when it took one: a thread's descriptor table
// is the thread's own state, and so is this. `ownTable` stays set for the
// thread's life once it took one: its table stays its own.
thread_local privateDescriptorTable* threadTable = nullptr;
thread_local bool ownTable = false;

// Where a walk started (a path given, or a directory an earlier walk
// held), and each name on the way down from it: how a directory whose
// descriptor was closed is reached again when neither its parent nor a
// child of it is open. Shared by the directories below; holds no
// descriptor.
struct walkPlace {
    std::string name;                      // in the directory above; the path itself at the start
    std::shared_ptr<const walkPlace> up;   // null at the start
    bool followStart = false;              // the start's path is followed wherever it leads

    walkPlace() = default;
    walkPlace(const walkPlace&) = delete;
    walkPlace& operator=(const walkPlace&) = delete;
    // A chain thousands deep ends without a frame a level.
    ~walkPlace()
    {
        std::shared_ptr<const walkPlace> next = std::move(up);
        while (next != nullptr && next.use_count() == 1) {
            // The last owner. A copy let go of at once changes the count
            // twice, each change an acquire of the others' letting go (as
            // a fence would be, which the thread sanitizer lacks): what
            // they did with it is seen before it changes.
            { const std::shared_ptr<const walkPlace> acquired = next; }
            std::shared_ptr<const walkPlace> above = std::move(const_cast<walkPlace&>(*next).up);
            next = std::move(above);
        }
    }
};

} // namespace

// A directory the walk opened, with the identity (device and inode) it had
// then, kept for as long as entries found in it are to be opened. Its
// descriptor is the budget's to close while no thread uses it; it is
// opened again, as the same directory, when needed.
class openDirectory : public budget::node {
public:
    openDirectory(const struct stat& status, std::shared_ptr<const walkPlace> place,
                  std::shared_ptr<const walkOptions> options)
        : device_(status.st_dev), inode_(status.st_ino), place_(std::move(place)), options_(std::move(options))
    {
    }

    bool isSameDirectory(const struct stat& status) const
    {
        return status.st_dev == device_ && status.st_ino == inode_;
    }
    std::string identity() const { return std::to_string(device_) + ":" + std::to_string(inode_); }
    const walkOptions& options() const { return *options_; }
    const std::shared_ptr<const walkOptions>& sharedOptions() const { return options_; }
    const walkPlace* place() const { return place_.get(); }
    const std::shared_ptr<const walkPlace>& sharedPlace() const { return place_; }

private:
    dev_t device_;
    ino_t inode_;
    std::shared_ptr<const walkPlace> place_;
    std::shared_ptr<const walkOptions> options_;
};

namespace {

bool onProcessTable()
{
    return !ownTable;
}

// Why a directory cannot be entered or listed, as the tool shows it.
std::string listingError(int error)
{
    return error == EACCES || error == EPERM ? "permission denied" : std::strerror(error);
}

bool lackOfDescriptors(int error)
{
    return error == EMFILE || error == ENFILE;
}

int openRetried(const char* path, int flags)
{
    int fd;
    do
        fd = ::open(path, flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int openAtRetried(int at, const char* name, int flags)
{
    int fd;
    do
        fd = ::openat(at, name, flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// An open of the process's table: `attempt` takes its room, opens, and
// when the open fails gives back all it held, errno set. When the system
// refused it for want of descriptors (the host holds more than the budget
// left it), the attempt is made again once what the layer holds allows
// (budget::awaitAfterRefusal): a file is refused so only when the layer
// held nothing else.
template <typename Attempt>
int openWithRoom(Attempt&& attempt)
{
    budget::refusals seen;
    for (;;) {
        const int fd = attempt();
        if (fd >= 0 || !lackOfDescriptors(errno))
            return fd;
        const int why = errno;
        const bool again = budget::awaitAfterRefusal(&seen);
        errno = why;
        if (!again)
            return -1;
    }
}

// The open `open` with one descriptor's room taken for it, kept when it
// opens.
template <typename Open>
int openTakingRoom(Open&& open)
{
    return openWithRoom([&] {
        budget::take(1, nullptr);
        const int fd = open();
        if (fd < 0) {
            const int why = errno;
            budget::give(1);
            errno = why;
        }
        return fd;
    });
}

// The directory just opened at `fd`, with room taken for it, as the
// walk's; null with `error` set when its status cannot be had.
std::shared_ptr<const openDirectory> adoptDirectory(int fd, std::shared_ptr<const walkPlace> place,
                                                    const std::shared_ptr<const walkOptions>& options,
                                                    std::string* error)
{
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        *error = listingError(errno);
        ::close(fd);
        budget::give(1);
        return nullptr;
    }
    openDirectory* directory;
    try {
        directory = new openDirectory(status, std::move(place), options);
    } catch (...) {
        ::close(fd);
        budget::give(1);
        throw;
    }
    budget::install(*directory, fd, false);
    // Let go of, its descriptor is closed where that can be done, or left
    // to a thread of the process's table.
    return std::shared_ptr<const openDirectory>(directory, [](const openDirectory* d) {
        budget::release(d, onProcessTable());
    });
}

// Opens the walk's start, `path`: followed wherever it leads (its links
// are the caller's own), or for a directory an earlier walk held, as the
// walk opens what it finds.
std::shared_ptr<const openDirectory> openStart(const std::string& path, bool follow, bool held,
                                               const std::shared_ptr<const walkOptions>& options,
                                               std::string* error)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    const int fd = openTakingRoom([&] { return openRetried(path.c_str(), flags); });
    if (fd < 0) {
        // A held directory that is a link now, or no directory, changed.
        const int failure = errno;
        *error = held && (failure == ELOOP || failure == ENOTDIR) ? changedDuringWalk : listingError(failure);
        return nullptr;
    }
    auto place = std::make_shared<walkPlace>();
    place->name = path;
    place->followStart = follow;
    return adoptDirectory(fd, std::move(place), options, error);
}

std::shared_ptr<const openDirectory> openTopDirectory(const std::string& path,
                                                      const std::shared_ptr<const walkOptions>& options,
                                                      std::string* error)
{
    struct stat status;
    if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return nullptr;
    return openStart(path, true, false, options, error);
}

// How far a directory a walk is in may be reached from another of its
// directories that is open: a few levels up or down.
constexpr long nearestLevels = 32;

// How many levels `from` is below `to` (0 when they are one), within
// nearestLevels; -1 otherwise.
long levelsBelow(const walkPlace* from, const walkPlace* to)
{
    for (long up = 0; from != nullptr && up <= nearestLevels; ++up, from = from->up.get())
        if (from == to)
            return up;
    return -1;
}

struct nearest {
    const walkPlace* place;
    bool below; // a directory below it; else one above it
};

long distanceOf(const budget::node& n, const void* context)
{
    const auto& wanted = *static_cast<const nearest*>(context);
    const walkPlace* at = static_cast<const openDirectory&>(n).place();
    return wanted.below ? levelsBelow(at, wanted.place) : levelsBelow(wanted.place, at);
}

// The way from a directory `levels` above `place` down to it: its names.
std::string namesDown(const walkPlace* place, long levels)
{
    std::string path;
    for (long i = 0; i < levels; ++i, place = place->up.get())
        path = i == 0 ? place->name : place->name + "/" + path;
    return path;
}

std::string levelsUp(long levels)
{
    std::string path;
    for (long i = 0; i < levels; ++i)
        path += i == 0 ? ".." : "/..";
    return path;
}

// The directory `d` opened afresh in this thread's table, as the walk
// opens what it finds, and only when it is still the directory listed:
// from the nearest of its directories above it that is open (its parent,
// say), or the nearest below it (through ".."), or down from where the
// walk started, a name at a time. `flags` for the result; -1 with `error`
// set when it cannot be: changedDuringWalk when what is there now is
// another, else the system's reason (errno set to it). Through the
// process's table, the descriptors met are used as they are, with room
// for two taken; on a thread of its own table, through /proc/self/fd.
int openAfresh(const openDirectory& d, int flags, std::string* error)
{
    const bool processTable = onProcessTable();
    const int noFollow = d.options().followSymlinks ? 0 : O_NOFOLLOW;
    int failure = 0;
    bool changed = false;
    // `path` under the descriptor `base` of the process's table.
    const auto openUnder = [&](int base, const std::string& path, int how) {
        if (processTable)
            return openAtRetried(base, path.c_str(), how);
        const std::string link = "/proc/self/fd/" + std::to_string(base) + "/" + path;
        return openRetried(link.c_str(), how);
    };
    // Kept when it is the directory listed.
    const auto verified = [&](int fd, bool mismatchIsChange) {
        if (fd < 0) {
            const int why = errno;
            if (why == ENOENT || why == ENOTDIR || why == ELOOP)
                changed = changed || mismatchIsChange;
            else if (failure == 0 || lackOfDescriptors(why))
                failure = why;
            return -1;
        }
        struct stat status;
        if (::fstat(fd, &status) == 0 && d.isSameDirectory(status))
            return fd;
        ::close(fd);
        changed = changed || mismatchIsChange;
        return -1;
    };
    // From above, by its names: another there now is a change. From
    // below, through "..": a directory reached through a link has
    // another "..", which is none.
    for (const bool below : {false, true}) {
        const nearest wanted{d.place(), below};
        int base = -1;
        long levels = 0;
        const budget::node* found = budget::pinNearestOpen(distanceOf, &wanted, &base, &levels);
        if (found == nullptr)
            continue;
        int fd = -1;
        if (levels == 0)
            fd = verified(openUnder(base, ".", flags), false); // another walk's, of the same place
        else if (below)
            fd = verified(openUnder(base, levelsUp(levels), flags), false);
        else
            fd = verified(openUnder(base, namesDown(d.place(), levels), flags | noFollow), true);
        budget::unpin(*found, processTable);
        if (fd >= 0)
            return fd;
    }
    // Down from the start, a name at a time, as the walk came.
    std::vector<const walkPlace*> down;
    for (const walkPlace* at = d.place(); at != nullptr; at = at->up.get())
        down.push_back(at);
    const walkPlace& start = *down.back();
    int at = openRetried(start.name.c_str(), (down.size() == 1 ? flags : O_PATH | O_DIRECTORY | O_CLOEXEC) |
                                                 (start.followStart ? 0 : noFollow));
    for (std::size_t i = down.size() - 1; i > 0 && at >= 0; --i) {
        const int next = openAtRetried(at, down[i - 1]->name.c_str(),
                                       (i == 1 ? flags : O_PATH | O_DIRECTORY | O_CLOEXEC) | noFollow);
        const int why = errno;
        ::close(at);
        errno = why;
        at = next;
    }
    const int fd = verified(at, true);
    if (fd >= 0)
        return fd;
    // A directory no longer there, or another in its place, is a change;
    // a want of descriptors is said as such, whatever else was met.
    const bool lacking = failure != 0 && lackOfDescriptors(failure);
    *error = lacking || (!changed && failure != 0) ? listingError(failure) : std::string(changedDuringWalk);
    errno = failure != 0 ? failure : ENOENT;
    return -1;
}

// On a thread of the process's table: the directory's descriptor, pinned
// (not closed until unpinned), with room for `extra` more taken; opened
// again when it was closed. -1 with `error` set, and nothing held, when
// it cannot be had.
int pinDirectory(const openDirectory& d, std::size_t extra, std::string* error)
{
    const int fd = budget::pinWithRoom(d, extra);
    if (fd >= 0)
        return fd;
    // Room for it, for the extra and for a step on the way down, at once:
    // a thread waits for room holding none.
    const int opened = openWithRoom([&] {
        budget::take(2 + extra, nullptr);
        const int reopened = openAfresh(d, O_RDONLY | O_DIRECTORY | O_CLOEXEC, error);
        if (reopened < 0) {
            const int why = errno;
            budget::give(2 + extra);
            errno = why;
        }
        return reopened;
    });
    if (opened < 0) {
        errno = 0; // said in `error`; not to be tried again
        return -1;
    }
    budget::give(1);
    return budget::install(d, opened, true);
}

// An open under the directory `d` (its descriptor pinned meanwhile), with
// room for it taken and kept when it opens; -1 with errno set, or with
// errno 0 and `error` set when the directory itself could not be had.
template <typename Open>
int openInDirectory(const openDirectory& d, std::string* error, Open&& open)
{
    return openWithRoom([&] {
        const int at = pinDirectory(d, 1, error);
        if (at < 0)
            return -1;
        const int fd = open(at);
        const int why = errno;
        budget::unpin(d, true);
        if (fd < 0)
            budget::give(1);
        errno = why;
        return fd;
    });
}

void unpinDirectory(const openDirectory& d)
{
    budget::unpin(d, true);
}

// A directory the listing showed, `name` in `parent` (unless links are
// followed, only when it is still a directory and no link to one).
bool openChildDirectory(const std::shared_ptr<const openDirectory>& parent, const std::string& name,
                        std::shared_ptr<const openDirectory>* out, std::string* error)
{
    const int noFollow = parent->options().followSymlinks ? 0 : O_NOFOLLOW;
    const int fd = openInDirectory(*parent, error, [&](int at) {
        return openAtRetried(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | noFollow);
    });
    if (fd < 0) {
        const int failure = errno;
        if (failure != 0)
            *error = failure == ELOOP || failure == ENOTDIR ? changedDuringWalk : listingError(failure);
        return false;
    }
    std::shared_ptr<walkPlace> place;
    try {
        place = std::make_shared<walkPlace>();
    } catch (...) {
        ::close(fd);
        budget::give(1);
        throw;
    }
    place->name = name;
    place->up = parent->sharedPlace();
    *out = adoptDirectory(fd, std::move(place), parent->sharedOptions(), error);
    return *out != nullptr;
}

// A directory an earlier walk found and held, by its path.
bool openHeldDirectory(const std::string& path, const std::shared_ptr<const walkOptions>& options,
                       std::shared_ptr<const openDirectory>* out, std::string* error)
{
    *out = openStart(path, options->followSymlinks, true, options, error);
    return *out != nullptr;
}

std::string identityOf(const openDirectory& dir)
{
    return dir.identity();
}

listedType typeOfMode(mode_t mode)
{
    return S_ISREG(mode) ? listedType::regular : S_ISDIR(mode) ? listedType::directory : listedType::other;
}

// What an entry is: from the listing where the system gives it, else from
// its status (of the link itself unless links are followed). False for a
// link that is skipped.
bool entryType(int dirFd, const dirent& item, bool followSymlinks, listedType* type)
{
    switch (item.d_type) {
    case DT_REG: *type = listedType::regular; return true;
    case DT_DIR: *type = listedType::directory; return true;
    case DT_LNK:
        if (!followSymlinks)
            return false;
        break;
    case DT_UNKNOWN: break;
    default: *type = listedType::other; return true;
    }
    struct stat status;
    if (::fstatat(dirFd, item.d_name, &status, followSymlinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        // Gone, or a link that leads nowhere: opening it will tell.
        *type = listedType::unknown;
        return true;
    }
    if (S_ISLNK(status.st_mode))
        return false;
    *type = typeOfMode(status.st_mode);
    return true;
}

// Lists the directory through a descriptor of its own (its room taken
// while it lists), so that the directory's own stays for opening the
// entries.
template <typename Child>
bool listDirectory(const std::shared_ptr<const openDirectory>& dir, std::vector<Child>* entries,
                   std::string* error)
{
    const int listFd = openInDirectory(*dir, error, [](int at) { return ::fcntl(at, F_DUPFD_CLOEXEC, 0); });
    if (listFd < 0) {
        if (errno != 0)
            *error = listingError(errno);
        return false;
    }
    // The copy's room is given back once it is closed. It answers the
    // status questions too: the directory's own may be closed meanwhile.
    struct closed {
        DIR* stream = nullptr;
        ~closed()
        {
            if (stream != nullptr)
                ::closedir(stream);
            budget::give(1);
        }
    } held;
    held.stream = ::fdopendir(listFd);
    if (held.stream == nullptr) {
        *error = listingError(errno);
        ::close(listFd);
        return false;
    }
    const int fd = listFd;
    // The copy shares its position with the original: start from the top.
    ::rewinddir(held.stream);
    const bool follow = dir->options().followSymlinks;
    int failure = 0;
    for (;;) {
        errno = 0;
        const dirent* item = ::readdir(held.stream);
        if (item == nullptr) {
            failure = errno;
            break;
        }
        if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0)
            continue;
        listedType type;
        if (entryType(fd, *item, follow, &type))
            entries->push_back({item->d_name, type});
    }
    if (failure != 0) {
        *error = listingError(failure);
        return false;
    }
    return true;
}

std::string childPath(const std::string& dir, const std::string& name)
{
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// On a thread of the process's table: the directory opened again if it
// was closed, before entries from it are handed out.
void reopenIfClosed(const std::shared_ptr<const openDirectory>& dir)
{
    if (dir == nullptr || dir->looksOpen() || !onProcessTable())
        return;
    std::string error;
    if (pinDirectory(*dir, 0, &error) >= 0)
        unpinDirectory(*dir);
}

#ifdef FWDESC_OWN_DESCRIPTOR_TABLES
// Whether /proc/self/fd reopens this process's descriptors: a directory
// opened through it is the one opened. Asked until it is known: the
// system may lack the two descriptors for a while.
bool procReopensDescriptors()
{
    enum : int { unknown, yes, no };
    static std::atomic<int> known{unknown};
    if (const int answer = known.load(std::memory_order_acquire); answer != unknown)
        return answer == yes;
    budget::take(2, nullptr);
    int answer = no;
    const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0 && lackOfDescriptors(errno))
        answer = unknown;
    if (root >= 0) {
        const std::string link = "/proc/self/fd/" + std::to_string(root);
        const int again = ::open(link.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (again < 0 && lackOfDescriptors(errno))
            answer = unknown;
        struct stat a, b;
        if (again >= 0 && ::fstat(root, &a) == 0 && ::fstat(again, &b) == 0 && a.st_dev == b.st_dev &&
            a.st_ino == b.st_ino)
            answer = yes;
        if (again >= 0)
            ::close(again);
        ::close(root);
    }
    budget::give(2);
    if (answer != unknown)
        known.store(answer, std::memory_order_release);
    return answer == yes;
}
#endif

} // namespace

void heldDescriptor::release() noexcept
{
    if (held_)
        budget::give(1);
    held_ = false;
}

void openEntry(const pathEntry& entry, std::optional<imageFile>* file, std::string* error, heldDescriptor* held)
{
    error->clear();
    file->reset();
    held->release();
    const bool processTable = onProcessTable();
    if (entry.directory == nullptr) {
        if (!processTable) {
            file->emplace(entry.pathToOpen().c_str());
            return;
        }
        openWithRoom([&] {
            budget::take(1, nullptr);
            held->held_ = true;
            file->emplace(entry.pathToOpen().c_str());
            if ((*file)->isOpen())
                return 0;
            held->release();
            errno = (*file)->failure() == openFailure::cannotOpen ? (*file)->errorNumber() : 0;
            return -1;
        });
        return;
    }
    const walkOptions& options = entry.directory->options();
    if (options.beforeOpen)
        options.beforeOpen(entry.path);
    // The flags of the library's own open, and no link followed unless
    // asked: a link put in the entry's place since the listing is refused.
    const int noFollow = options.followSymlinks ? 0 : O_NOFOLLOW;
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | noFollow;
    int fd;
    int openError = 0;
    if (processTable) {
        fd = openInDirectory(*entry.directory, error,
                             [&](int at) { return openAtRetried(at, entry.name.c_str(), flags); });
        openError = fd < 0 ? errno : 0;
        if (fd < 0 && openError == 0)
            return; // the directory could not be had: `error` says why
        if (fd >= 0)
            held->held_ = true;
    } else {
        const int at = threadTable != nullptr ? threadTable->reach(entry.directory, error) : -1;
        if (at < 0) {
            if (error->empty())
                *error = "internal error: no descriptor table";
            return;
        }
        fd = openAtRetried(at, entry.name.c_str(), flags);
        openError = fd < 0 ? errno : 0;
    }
    if (fd < 0)
        held->release();
    if (fd < 0 && openError == ELOOP && !options.followSymlinks) {
        *error = changedDuringWalk;
        return;
    }
    file->emplace(fd, openError);
    // A regular file listed is still one; anything else listed is still
    // no regular file.
    const bool regular = (*file)->isOpen();
    const bool other = (*file)->failure() == openFailure::notRegularFile;
    if (!regular)
        held->release(); // adopted and closed again
    if ((entry.listed == listedType::regular && other) || (entry.listed == listedType::other && regular)) {
        file->reset();
        held->release();
        *error = changedDuringWalk;
    }
}

int statEntry(const pathEntry& entry, fileStatus* status)
{
    if (entry.directory == nullptr)
        return statPath(entry.pathToOpen().c_str(), status);
    std::string error;
    const bool follow = entry.directory->options().followSymlinks;
    if (onProcessTable()) {
        const int at = pinDirectory(*entry.directory, 0, &error);
        if (at < 0)
            return EBADF;
        const int result = statInDirectory(at, entry.name.c_str(), follow, status);
        unpinDirectory(*entry.directory);
        return result;
    }
    const int at = threadTable != nullptr ? threadTable->reach(entry.directory, &error) : -1;
    if (at < 0)
        return EBADF;
    return statInDirectory(at, entry.name.c_str(), follow, status);
}

void closeDeferredDescriptors() noexcept
{
    if (onProcessTable())
        budget::closeDeferred();
}

std::size_t deferredDescriptors() noexcept
{
    return budget::deferred();
}

// Each thread that opens files takes the lock of the process's one
// descriptor table twice a file, to open and to close: with many threads
// on small files, that lock is what they wait for. A thread with a table
// of its own waits for no other. The table is taken with every descriptor
// but standard input, output and error closed in it, so that it holds no
// other file open behind the process's back, and only where /proc/self/fd
// reopens the process's descriptors (the walk's directories are reached
// through it).
privateDescriptorTable::privateDescriptorTable()
{
#ifdef FWDESC_OWN_DESCRIPTOR_TABLES
    if (threadTable != nullptr || ownTable || ::syscall(SYS_gettid) == ::getpid() || !procReopensDescriptors())
        return;
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_UNSHARE) != 0)
        return;
    threadTable = this;
    ownTable = true;
#endif
}

privateDescriptorTable::~privateDescriptorTable()
{
    if (threadTable != this)
        return;
    directory_.reset(); // in the list to close, if it was the last owner
    if (descriptor_ >= 0)
        ::close(descriptor_);
    threadTable = nullptr;
}

bool privateDescriptorTable::taken() const
{
    return threadTable == this;
}

// The directory in this thread's table, and only when it is the very
// directory listed; kept while the entries come from it. The walk's own
// descriptor, reopened through /proc/self/fd (which names the process's
// table), while it is open; else the one this thread was in, when it is a
// child of this one (a walk going back up); else opened afresh.
int privateDescriptorTable::reach(const std::shared_ptr<const openDirectory>& directory, std::string* error)
{
    if (directory_ == directory)
        return descriptor_;
    int fd = -1;
    // Up from the one this thread was in, when it is a few levels below.
    const long levels = directory_ != nullptr ? levelsBelow(directory_->place(), directory->place()) : -1;
    if (levels > 0) {
        fd = openAtRetried(descriptor_, levelsUp(levels).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat status;
        if (fd >= 0 && (::fstat(fd, &status) != 0 || !directory->isSameDirectory(status))) {
            ::close(fd);
            fd = -1;
        }
    }
    // Let go of first: a table of a few descriptors has room for the next.
    if (descriptor_ >= 0)
        ::close(descriptor_);
    descriptor_ = -1;
    directory_.reset();
    if (fd < 0) {
        const int walks = budget::pinIfOpen(*directory);
        if (walks >= 0) {
            const std::string link = "/proc/self/fd/" + std::to_string(walks);
            fd = openRetried(link.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            const int failure = errno;
            budget::unpin(*directory, false);
            if (fd < 0) {
                *error = listingError(failure);
                return -1;
            }
            struct stat status;
            if (::fstat(fd, &status) != 0 || !directory->isSameDirectory(status)) {
                ::close(fd);
                *error = changedDuringWalk;
                return -1;
            }
        } else {
            fd = openAfresh(*directory, O_PATH | O_DIRECTORY | O_CLOEXEC, error);
            if (fd < 0)
                return -1;
        }
    }
    directory_ = directory;
    descriptor_ = fd;
    return fd;
}

std::size_t descriptorBudget()
{
    return budget::size();
}

std::size_t descriptorsHeld()
{
    return budget::held();
}

#endif


// A directory's listing, made where the walk reaches it or on a listing
// thread ahead of it.
struct treeWalk::listing {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false; // under mutex, for a listing made ahead
    std::shared_ptr<const openDirectory> directory;
    std::string identity;
    std::vector<child> entries;
    std::string error; // set when it could not be opened or listed
};

// The threads that list directories ahead of the walk: each takes the
// oldest directory handed over, lists it and marks it done.
class treeWalk::listingAhead {
public:
    explicit listingAhead(unsigned threads)
    {
        for (unsigned i = 0; i < threads; ++i) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::exception&) {
                break; // fewer threads list; with none, the walk lists itself
            }
        }
    }
    ~listingAhead()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        wanted_.notify_all();
        for (std::thread& t : threads_)
            t.join();
    }
    listingAhead(const listingAhead&) = delete;
    listingAhead& operator=(const listingAhead&) = delete;

    bool running() const { return !threads_.empty(); }

    void submit(std::shared_ptr<const openDirectory> parent, std::string name, std::string path,
                std::shared_ptr<listing> out)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back({std::move(parent), std::move(name), std::move(path), std::move(out)});
        }
        wanted_.notify_one();
    }

private:
    struct job {
        std::shared_ptr<const openDirectory> parent;
        std::string name;
        std::string path;
        std::shared_ptr<listing> out;
    };

    void work()
    {
        for (;;) {
            job next;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wanted_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
                if (stopped_)
                    return;
                next = std::move(jobs_.front());
                jobs_.pop_front();
            }
            try {
                listChild(next.parent, next.name, next.path, next.out.get());
            } catch (const std::bad_alloc&) {
                next.out->entries.clear();
                next.out->error = "out of memory";
            }
            next.parent.reset();
            {
                std::lock_guard<std::mutex> lock(next.out->mutex);
                next.out->done = true;
            }
            next.out->finished.notify_one();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wanted_;
    std::deque<job> jobs_;
    bool stopped_ = false;
};

treeWalk::treeWalk(walkOptions options) : options_(std::make_shared<const walkOptions>(std::move(options)))
{
    if (options_->recursive && options_->listingThreads > 0) {
        ahead_ = std::make_unique<listingAhead>(options_->listingThreads);
        if (!ahead_->running())
            ahead_.reset();
    }
}

treeWalk::~treeWalk() = default;

void treeWalk::start(const std::string& path)
{
    started_ = path;
    startedHeld_ = false;
    above_.clear();
}

void treeWalk::startHeld(const std::string& path, std::vector<std::string> above)
{
    started_ = path;
    startedHeld_ = true;
    above_ = std::move(above);
}

std::vector<std::string> treeWalk::directoriesAbove() const
{
    std::vector<std::string> above = above_;
    for (const level& d : stack_)
        above.push_back(d.identity);
    return above;
}

void treeWalk::listOpen(std::shared_ptr<const openDirectory> directory, listing* out)
{
    out->identity = identityOf(*directory);
    if (!listDirectory(directory, &out->entries, &out->error))
        return;
    // Names sort by their bytes.
    std::sort(out->entries.begin(), out->entries.end(),
              [](const child& a, const child& b) { return a.name < b.name; });
    out->directory = std::move(directory);
}

void treeWalk::listChild(const std::shared_ptr<const openDirectory>& parent, const std::string& name,
                         const std::string& path, listing* out)
{
    if (parent->options().beforeOpen)
        parent->options().beforeOpen(path);
    std::shared_ptr<const openDirectory> directory;
    if (openChildDirectory(parent, name, &directory, &out->error))
        listOpen(std::move(directory), out);
}

bool treeWalk::next(pathEntry* entry)
{
    for (;;) {
        if (started_) {
            std::string path = std::move(*started_);
            started_.reset();
            std::shared_ptr<const openDirectory> directory;
            std::string error;
            if (startedHeld_)
                openHeldDirectory(path, options_, &directory, &error);
            else if (options_->recursive)
                directory = openTopDirectory(path, options_, &error);
            if (directory != nullptr) {
                listing listed;
                listOpen(std::move(directory), &listed);
                if (!enter(path, std::move(listed), entry))
                    return true;
                if (options_->reportDirectories)
                    return true;
                continue;
            }
            *entry = pathEntry{};
            entry->path = std::move(path);
            entry->error = std::move(error);
            if (!entry->error.empty())
                entry->listed = listedType::directory;
            return true;
        }
        if (stack_.empty()) {
            lastLeft_.reset();
            return false;
        }
        level& top = stack_.back();
        if (top.next == top.entries.size()) {
            stack_.pop_back();
            continue;
        }
        child& next = top.entries[top.next++];
        std::string path = childPath(top.path, next.name);
        std::string name = std::move(next.name); // handed out: its memory goes
        const listedType type = next.type;
        std::shared_ptr<listing> ahead = std::move(next.ahead);
        std::shared_ptr<const openDirectory> parent = top.directory;
        if (top.next == top.entries.size()) {
            // Nothing more to open here: the entries handed out keep the
            // directory as long as they need it, and a deep tree holds no
            // descriptor for a directory it is done with (but the last
            // one left, through which its parent is reached again).
            lastLeft_ = std::move(top.directory);
            top.entries = {};
            top.next = 0;
            top.scanned = 0;
        }
        if (options_->recursive && type == listedType::directory && holding_) {
            *entry = pathEntry{};
            entry->path = std::move(path);
            entry->listed = type;
            entry->item = walkItem::held;
            return true;
        }
        if (options_->recursive && type == listedType::directory) {
            listing here;
            listing* listed = &here;
            if (ahead != nullptr) {
                std::unique_lock<std::mutex> lock(ahead->mutex);
                ahead->finished.wait(lock, [&] { return ahead->done; });
                --listedAhead_;
                listed = ahead.get();
            } else {
                listChild(parent, name, path, &here);
            }
            if (!listed->error.empty()) {
                *entry = pathEntry{};
                entry->path = std::move(path);
                entry->error = std::move(listed->error);
                entry->listed = listedType::directory;
                return true;
            }
            if (!enter(path, std::move(*listed), entry))
                return true;
            if (options_->reportDirectories)
                return true;
            continue;
        }
        // Closed for want of room: opened again while the walk is at it
        // (from a child just left, say), not later from afar.
        reopenIfClosed(parent);
        *entry = pathEntry{};
        entry->path = std::move(path);
        entry->directory = std::move(parent);
        entry->name = std::move(name);
        entry->listed = type;
        return true;
    }
}

bool treeWalk::enter(const std::string& path, listing&& listed, pathEntry* entry)
{
    *entry = pathEntry{};
    entry->path = path;
    entry->listed = listedType::directory;
    if (!listed.error.empty()) {
        entry->error = std::move(listed.error);
        return false;
    }
    const std::string& identity = listed.identity;
    const auto onPath = [&](const std::string& d) { return !identity.empty() && d == identity; };
    const auto levelOnPath = [&](const level& d) { return onPath(d.identity); };
    if (std::any_of(stack_.begin(), stack_.end(), levelOnPath) || std::any_of(above_.begin(), above_.end(), onPath)) {
        entry->error = "directory loop";
        return false;
    }
    stack_.push_back({path, std::move(listed.identity), std::move(listed.directory), std::move(listed.entries), 0, 0});
    entry->item = walkItem::directory;
    listAhead();
    return true;
}

void treeWalk::listAhead()
{
    if (ahead_ == nullptr)
        return;
    // A few listings a thread: enough that the threads never wait for the
    // walk, few enough that what is held stays small.
    const std::size_t window = 4 * std::size_t{options_->listingThreads};
    for (auto at = stack_.rbegin(); at != stack_.rend() && listedAhead_ < window; ++at) {
        at->scanned = std::max(at->scanned, at->next);
        while (at->scanned < at->entries.size() && listedAhead_ < window) {
            child& c = at->entries[at->scanned++];
            if (c.type != listedType::directory)
                continue;
            c.ahead = std::make_shared<listing>();
            ahead_->submit(at->directory, c.name, childPath(at->path, c.name), c.ahead);
            ++listedAhead_;
        }
    }
}

std::size_t treeWalk::listedEntries() const
{
    std::size_t held = 0;
    for (const level& d : stack_)
        held += d.entries.size() - d.next;
    return held;
}

} // namespace fwdesc::describing
