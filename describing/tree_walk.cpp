#include "tree_walk.h"

#include <algorithm>
#include <condition_variable>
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

bool openChildDirectory(const openDirectory& parent, const std::string& name,
                        std::shared_ptr<const openDirectory>* out, std::string* error)
{
    return openFoundDirectory(parent.path() / fs::path(name), parent.sharedOptions(), out, error);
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
bool listDirectory(const openDirectory& dir, std::vector<Child>* entries, std::string* error)
{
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

} // namespace

void openEntry(const pathEntry& entry, std::optional<imageFile>* file, std::string* error)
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
privateDescriptorTable::privateDescriptorTable(deferredCloses& closes) : closes_(closes) {}
privateDescriptorTable::~privateDescriptorTable() = default;
void privateDescriptorTable::closeLater(int) noexcept {}
bool privateDescriptorTable::taken() const { return false; }
int privateDescriptorTable::reach(const std::shared_ptr<const openDirectory>&, std::string*) { return -1; }

#else

namespace {

// The table of the thread, when it took one: a thread's descriptor table
// is the thread's own state, and so is this.
thread_local privateDescriptorTable* threadTable = nullptr;

// Closes a descriptor of the walk's, which is in the process's table: at
// once, or, on a thread with a table of its own (where that number names
// another file, or none), later, by the thread that owns the closes.
void closeWalkDescriptor(int descriptor) noexcept
{
    if (threadTable != nullptr)
        threadTable->closeLater(descriptor);
    else
        ::close(descriptor);
}

} // namespace

// A directory open by its descriptor, which outlives the listing for as
// long as entries found in it are to be opened, with the identity (device
// and inode) it had when it was opened.
class openDirectory {
public:
    openDirectory(int descriptor, const struct stat& status, std::shared_ptr<const walkOptions> options)
        : descriptor_(descriptor), device_(status.st_dev), inode_(status.st_ino), options_(std::move(options))
    {
    }
    ~openDirectory() { closeWalkDescriptor(descriptor_); }
    openDirectory(const openDirectory&) = delete;
    openDirectory& operator=(const openDirectory&) = delete;

    int descriptor() const { return descriptor_; }
    bool isSameDirectory(const struct stat& status) const
    {
        return status.st_dev == device_ && status.st_ino == inode_;
    }
    std::string identity() const { return std::to_string(device_) + ":" + std::to_string(inode_); }
    const walkOptions& options() const { return *options_; }
    const std::shared_ptr<const walkOptions>& sharedOptions() const { return options_; }

private:
    int descriptor_;
    dev_t device_;
    ino_t inode_;
    std::shared_ptr<const walkOptions> options_;
};

namespace {

// Why a directory cannot be entered or listed, as the tool shows it.
std::string listingError(int error)
{
    return error == EACCES || error == EPERM ? "permission denied" : std::strerror(error);
}

// Keeps the directory just opened at `fd`, with its identity; null with
// `error` set when its status cannot be had.
std::shared_ptr<const openDirectory> adoptDirectory(int fd, const std::shared_ptr<const walkOptions>& options,
                                                    std::string* error)
{
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        *error = listingError(errno);
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<openDirectory>(fd, status, options);
}

// A path given to the walk is followed wherever it leads: its links are
// the caller's own.
std::shared_ptr<const openDirectory> openTopDirectory(const std::string& path,
                                                      const std::shared_ptr<const walkOptions>& options,
                                                      std::string* error)
{
    struct stat status;
    if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return nullptr;
    int fd;
    do
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *error = listingError(errno);
        return nullptr;
    }
    return adoptDirectory(fd, options, error);
}

// Enters a directory the walk found (`name` under the directory `at`),
// and (unless links are followed) only when it is still a directory and
// no link to one.
bool openFoundDirectory(int at, const std::string& name, const std::shared_ptr<const walkOptions>& options,
                        std::shared_ptr<const openDirectory>* out, std::string* error)
{
    const int noFollow = options->followSymlinks ? 0 : O_NOFOLLOW;
    int fd;
    do
        fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | noFollow);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *error = errno == ELOOP || errno == ENOTDIR ? changedDuringWalk : listingError(errno);
        return false;
    }
    *out = adoptDirectory(fd, options, error);
    return *out != nullptr;
}

// A directory the listing showed, by its name in its parent.
bool openChildDirectory(const openDirectory& parent, const std::string& name,
                        std::shared_ptr<const openDirectory>* out, std::string* error)
{
    return openFoundDirectory(parent.descriptor(), name, parent.sharedOptions(), out, error);
}

// A directory an earlier walk found and held, by its path.
bool openHeldDirectory(const std::string& path, const std::shared_ptr<const walkOptions>& options,
                       std::shared_ptr<const openDirectory>* out, std::string* error)
{
    return openFoundDirectory(AT_FDCWD, path, options, out, error);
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

// Lists the directory through a descriptor of its own, so that the
// directory's own stays for opening the entries.
template <typename Child>
bool listDirectory(const openDirectory& dir, std::vector<Child>* entries, std::string* error)
{
    const int listFd = ::fcntl(dir.descriptor(), F_DUPFD_CLOEXEC, 0);
    DIR* stream = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (stream == nullptr) {
        *error = listingError(errno);
        if (listFd >= 0)
            ::close(listFd);
        return false;
    }
    // The copy shares its position with the original: start from the top.
    ::rewinddir(stream);
    const bool follow = dir.options().followSymlinks;
    int failure = 0;
    for (;;) {
        errno = 0;
        const dirent* item = ::readdir(stream);
        if (item == nullptr) {
            failure = errno;
            break;
        }
        if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0)
            continue;
        listedType type;
        if (entryType(dir.descriptor(), *item, follow, &type))
            entries->push_back({item->d_name, type});
    }
    ::closedir(stream);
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

// The descriptor through which this thread opens what `directory` holds:
// the walk's own, or in a table of the thread's own the same directory
// reached again (privateDescriptorTable::reach). -1 with `*error` set to
// why when it cannot be had.
int descriptorHere(const std::shared_ptr<const openDirectory>& directory, std::string* error)
{
    if (threadTable == nullptr)
        return directory->descriptor();
    return threadTable->reach(directory, error);
}

#ifdef FWDESC_OWN_DESCRIPTOR_TABLES
// Whether /proc/self/fd reopens this process's descriptors: a directory
// opened through it is the one opened.
bool procReopensDescriptors()
{
    const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        return false;
    const std::string link = "/proc/self/fd/" + std::to_string(root);
    const int again = ::open(link.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat a, b;
    const bool same = again >= 0 && ::fstat(root, &a) == 0 && ::fstat(again, &b) == 0 &&
                      a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    if (again >= 0)
        ::close(again);
    ::close(root);
    return same;
}
#endif

} // namespace

void openEntry(const pathEntry& entry, std::optional<imageFile>* file, std::string* error)
{
    error->clear();
    file->reset();
    if (entry.directory == nullptr) {
        file->emplace(entry.pathToOpen().c_str());
        return;
    }
    const walkOptions& options = entry.directory->options();
    if (options.beforeOpen)
        options.beforeOpen(entry.path);
    // The flags of the library's own open, and no link followed unless
    // asked: a link put in the entry's place since the listing is refused.
    const int noFollow = options.followSymlinks ? 0 : O_NOFOLLOW;
    const int at = descriptorHere(entry.directory, error);
    if (at < 0)
        return;
    int fd;
    do
        fd = ::openat(at, entry.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | noFollow);
    while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == ELOOP && !options.followSymlinks) {
        *error = changedDuringWalk;
        return;
    }
    file->emplace(fd, fd < 0 ? errno : 0);
    // A regular file listed is still one; anything else listed is still
    // no regular file.
    const bool regular = (*file)->isOpen();
    const bool other = (*file)->failure() == openFailure::notRegularFile;
    if ((entry.listed == listedType::regular && other) || (entry.listed == listedType::other && regular)) {
        file->reset();
        *error = changedDuringWalk;
    }
}

int statEntry(const pathEntry& entry, fileStatus* status)
{
    if (entry.directory == nullptr)
        return statPath(entry.pathToOpen().c_str(), status);
    std::string error;
    const int at = descriptorHere(entry.directory, &error);
    if (at < 0)
        return EBADF;
    return statInDirectory(at, entry.name.c_str(), entry.directory->options().followSymlinks, status);
}


// Each thread that opens files takes the lock of the process's one
// descriptor table twice a file, to open and to close: with many threads
// on small files, that lock is what they wait for. A thread with a table
// of its own waits for no other. The table is taken with every descriptor
// but standard input, output and error closed in it, so that it holds no
// other file open behind the process's back, and only where /proc/self/fd
// reopens the process's descriptors (the walk's directories are reached
// through it).
privateDescriptorTable::privateDescriptorTable(deferredCloses& closes) : closes_(closes)
{
#ifdef FWDESC_OWN_DESCRIPTOR_TABLES
    if (threadTable != nullptr || ::syscall(SYS_gettid) == ::getpid() || !procReopensDescriptors())
        return;
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_UNSHARE) != 0)
        return;
    threadTable = this;
#endif
}

privateDescriptorTable::~privateDescriptorTable()
{
    if (threadTable != this)
        return;
    directory_.reset(); // while its descriptor's close is still deferred
    if (descriptor_ >= 0)
        ::close(descriptor_);
    threadTable = nullptr;
}

void privateDescriptorTable::closeLater(int descriptor) noexcept
{
    closes_.add(descriptor);
}

bool privateDescriptorTable::taken() const
{
    return threadTable == this;
}

// The directory opened again through the walk's descriptor, in this
// thread's table (/proc/self/fd names the process's), and refused unless
// it is the very directory listed; kept while the entries come from it.
int privateDescriptorTable::reach(const std::shared_ptr<const openDirectory>& directory, std::string* error)
{
    if (directory_ == directory)
        return descriptor_;
    if (descriptor_ >= 0)
        ::close(descriptor_);
    descriptor_ = -1;
    directory_.reset();
    const std::string link = "/proc/self/fd/" + std::to_string(directory->descriptor());
    int fd;
    do
        fd = ::open(link.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *error = listingError(errno);
        return -1;
    }
    struct stat status;
    if (::fstat(fd, &status) != 0 || !directory->isSameDirectory(status)) {
        ::close(fd);
        *error = changedDuringWalk;
        return -1;
    }
    directory_ = directory;
    descriptor_ = fd;
    return fd;
}

#endif

void deferredCloses::add(int descriptor) noexcept
{
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        descriptors_.push_back(descriptor);
        count_.store(descriptors_.size(), std::memory_order_relaxed);
    } catch (...) {
        // No room to keep it: the descriptor stays open until the process
        // ends, which is better than closing another file's.
    }
}

void deferredCloses::closeAll() noexcept
{
    std::vector<int> descriptors;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        descriptors.swap(descriptors_);
        count_.store(0, std::memory_order_relaxed);
    }
#ifdef _WIN32
    (void)descriptors;
#else
    for (const int descriptor : descriptors)
        ::close(descriptor);
#endif
}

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
                listChild(*next.parent, next.name, next.path, next.out.get());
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
    if (!listDirectory(*directory, &out->entries, &out->error))
        return;
    // Names sort by their bytes.
    std::sort(out->entries.begin(), out->entries.end(),
              [](const child& a, const child& b) { return a.name < b.name; });
    out->directory = std::move(directory);
}

void treeWalk::listChild(const openDirectory& parent, const std::string& name, const std::string& path,
                         listing* out)
{
    if (parent.options().beforeOpen)
        parent.options().beforeOpen(path);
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
        if (stack_.empty())
            return false;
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
            // directory open as long as they need it, and a deep tree
            // holds no descriptor for a directory it is done with.
            top.directory.reset();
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
                listChild(*parent, name, path, &here);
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
