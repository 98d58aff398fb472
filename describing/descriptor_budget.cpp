#include "describing/descriptor_budget.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace fwdesc::describing::budget {

namespace {

// The least budget: a directory, the copy its listing reads through and
// its parent, or a directory and a file opened in it, with one to spare.
constexpr std::size_t leastBudget = 4;
// The least room taken after a refusal: a directory pinned and one more.
constexpr std::size_t leastRoom = 2;
// A limit above this is taken as this: no walk needs more.
constexpr std::size_t largestLimit = std::size_t{1} << 20;

#ifndef _WIN32
// The descriptors open in the process now, counted without allocating:
// the entries of /proc/self/fd, or where it cannot be read, each number
// below `limit` (at most 65,536 of them) asked about.
std::size_t openDescriptors(std::size_t limit)
{
#ifdef SYS_getdents64
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        std::size_t count = 0;
        bool read = true;
        alignas(8) char buffer[4096];
        for (;;) {
            const long got = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
            if (got < 0) {
                read = false;
                break;
            }
            if (got == 0)
                break;
            for (long at = 0; at < got;) {
                // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
                unsigned short length;
                __builtin_memcpy(&length, buffer + at + 16, sizeof length);
                const char* name = buffer + at + 19;
                if (name[0] != '.')
                    ++count;
                at += length;
            }
        }
        ::close(dir);
        if (read && count > 0)
            return count - 1; // not the listing's own
    }
#endif
    std::size_t count = 0;
    const int probed = static_cast<int>(std::min<std::size_t>(limit, 65536));
    for (int fd = 0; fd < probed; ++fd)
        if (::fcntl(fd, F_GETFD) != -1)
            ++count;
    return count;
}
#endif

// RLIMIT_NOFILE's soft limit, less what the host holds when the budget is
// first asked for and room for what it opens later (output files, a
// spooled input, its own connections): an eighth of the limit, at least 16.
std::size_t budgetFromLimit()
{
#ifdef _WIN32
    // The walk goes by paths on Windows: it holds no handle between calls.
    return largestLimit;
#else
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return leastBudget;
    std::size_t soft = limit.rlim_cur == RLIM_INFINITY ? largestLimit
                                                       : static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, largestLimit));
    const std::size_t held = openDescriptors(soft);
    const std::size_t reserve = std::max<std::size_t>(16, soft / 8);
    if (soft < held + reserve + leastBudget)
        return leastBudget;
    return soft - held - reserve;
#endif
}

void closeDescriptor(int fd) noexcept
{
#ifdef _WIN32
    (void)fd; // the walk holds no descriptor there
#else
    ::close(fd);
#endif
}

} // namespace

class state {
public:
    state() : size_(budgetFromLimit()) {}

    // A refused open is tried again at most this often, each time once
    // another thread gave some room back or after this long.
    static constexpr unsigned mostRefusals = 200;
    static constexpr std::chrono::milliseconds refusalWait{50};

    std::size_t size() const { return size_; }
    std::size_t held()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_;
    }

    bool take(std::size_t count, const node* keep, bool wait)
    {
        const node* dead = nullptr;
        bool taken = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            for (;;) {
                if (makeRoomLocked(count, keep, &dead)) {
                    held_ += count;
                    grownLocked();
                    taken = true;
                    break;
                }
                if (!wait)
                    break;
                waitLocked(lock);
            }
        }
        deleteAll(dead);
        return taken;
    }

    void give(std::size_t count) noexcept
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ -= std::min(held_, count);
        notifyLocked();
    }

    int pinIfOpen(const node& n) noexcept
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (n.fd_ < 0)
            return -1;
        ++n.pins_;
        n.referenced_ = true;
        return n.fd_;
    }

    int pinWithRoom(const node& n, std::size_t extra)
    {
        const node* dead = nullptr;
        int fd = -1;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            for (;;) {
                if (n.fd_ < 0)
                    break;
                if (makeRoomLocked(extra, &n, &dead)) {
                    held_ += extra;
                    grownLocked();
                    ++n.pins_;
                    n.referenced_ = true;
                    fd = n.fd_;
                    break;
                }
                waitLocked(lock);
            }
        }
        deleteAll(dead);
        return fd;
    }

    void unpin(const node& n, bool processTable) noexcept
    {
        const node* dead = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (--n.pins_ == 0) {
                if (n.orphaned_)
                    endLocked(&n, processTable, &dead);
                notifyLocked();
            }
        }
        deleteAll(dead);
    }

    const node* pinNearestOpen(distanceFunction distance, const void* context, int* fd, long* found) noexcept
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const node* best = nullptr;
        long least = -1;
        const node* n = hand_;
        for (std::size_t i = 0; i < ringSize_; ++i, n = n->next_) {
            const long d = distance(*n, context);
            if (d >= 0 && (least < 0 || d < least)) {
                best = n;
                least = d;
            }
        }
        if (best == nullptr)
            return nullptr;
        ++best->pins_;
        best->referenced_ = true;
        *fd = best->fd_;
        *found = least;
        return best;
    }

    int install(const node& n, int fd, bool pinned) noexcept
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (n.fd_ >= 0) {
            closeDescriptor(fd);
            held_ -= std::min<std::size_t>(held_, 1);
            notifyLocked();
        } else {
            n.fd_ = fd;
            n.open_.store(true, std::memory_order_relaxed);
            insertLocked(&n);
        }
        n.referenced_ = true;
        if (pinned)
            ++n.pins_;
        return n.fd_;
    }

    void release(const node* n, bool processTable) noexcept
    {
        const node* dead = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (n->pins_ > 0) {
                // Found in the ring and pinned by another thread: it ends
                // when that thread unpins it, and no other finds it.
                n->orphaned_ = true;
                if (n->inRing_)
                    removeLocked(n);
                return;
            }
            endLocked(n, processTable, &dead);
        }
        deleteAll(dead);
    }

    void closeDeferred() noexcept
    {
        const node* dead = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            while (deferred_ != nullptr)
                closeOneDeferredLocked(&dead);
        }
        deleteAll(dead);
    }

    std::size_t deferred() const noexcept { return deferredCount_.load(std::memory_order_relaxed); }

    bool awaitAfterRefusal(refusals* seen) noexcept
    {
        const node* dead = nullptr;
        bool again = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            while (deferred_ != nullptr)
                closeOneDeferredLocked(&dead);
            const node* n = hand_;
            for (std::size_t i = 0, count = ringSize_; i < count; ++i) {
                const node* next = n->next_;
                if (n->pins_ == 0)
                    closeLocked(n);
                n = next;
            }
            notifyLocked();
            // What the others use now, and one more; at least what one
            // open needs beside the directory it is made in (when nothing
            // else is held, room is made all the same: makeRoomLocked).
            room_ = std::max(leastRoom, std::min(room_, held_ + 1));
            takenSinceRefusal_ = 0;
            ++seen->all;
            if (held_ == 0)
                ++seen->alone;
            again = seen->alone < 3 && seen->all < mostRefusals;
            if (again && held_ > 0) {
                const std::size_t before = held_;
                ++waiters_;
                changed_.wait_for(lock, refusalWait, [&] { return held_ < before; });
                --waiters_;
            }
        }
        deleteAll(dead);
        return again;
    }

private:
    // Room lowered by a refusal grows back, doubling after each run of
    // opens the system did not refuse.
    void grownLocked()
    {
        if (room_ < size_ && ++takenSinceRefusal_ >= 4096) {
            room_ = std::min(size_, 2 * room_);
            takenSinceRefusal_ = 0;
        }
    }

    // Room for `count` more, made by closing what was let go of on threads
    // of their own table, then directories no one uses, the least recently
    // used first (a clock: one used since the hand last passed is passed
    // over once). When nothing else is held, room is always made.
    bool makeRoomLocked(std::size_t count, const node* keep, const node** dead)
    {
        while (held_ + count > room_ && held_ > 0) {
            if (deferred_ != nullptr) {
                closeOneDeferredLocked(dead);
                continue;
            }
            if (!closeOneUnusedLocked(keep))
                return false;
        }
        return true;
    }

    bool closeOneUnusedLocked(const node* keep)
    {
        for (std::size_t steps = 0, most = 2 * ringSize_ + 1; steps < most && hand_ != nullptr; ++steps) {
            const node* n = hand_;
            hand_ = n->next_;
            if (n->pins_ > 0 || n == keep)
                continue;
            if (n->referenced_) {
                n->referenced_ = false;
                continue;
            }
            closeLocked(n);
            return true;
        }
        return false;
    }

    // Closes an open node; it stays, to be opened again.
    void closeLocked(const node* n)
    {
        if (n->inRing_)
            removeLocked(n);
        closeDescriptor(n->fd_);
        n->fd_ = -1;
        n->open_.store(false, std::memory_order_relaxed);
        held_ -= std::min<std::size_t>(held_, 1);
    }

    // A node no one will use again: closed and deleted, or, on a thread
    // with a table of its own, left open in the list to close.
    void endLocked(const node* n, bool processTable, const node** dead)
    {
        if (n->fd_ >= 0 && !processTable) {
            if (n->inRing_)
                removeLocked(n);
            n->next_ = deferred_;
            deferred_ = n;
            deferredCount_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (n->fd_ >= 0) {
            closeLocked(n);
            notifyLocked();
        }
        n->next_ = *dead;
        *dead = n;
    }

    void closeOneDeferredLocked(const node** dead)
    {
        const node* n = deferred_;
        deferred_ = n->next_;
        deferredCount_.fetch_sub(1, std::memory_order_relaxed);
        closeDescriptor(n->fd_);
        n->fd_ = -1;
        n->open_.store(false, std::memory_order_relaxed);
        held_ -= std::min<std::size_t>(held_, 1);
        n->next_ = *dead;
        *dead = n;
        notifyLocked();
    }

    void insertLocked(const node* n)
    {
        if (hand_ == nullptr) {
            n->prev_ = n->next_ = n;
            hand_ = n;
        } else {
            // Just behind the hand: the last it reaches.
            n->next_ = hand_;
            n->prev_ = hand_->prev_;
            hand_->prev_->next_ = n;
            hand_->prev_ = n;
        }
        n->inRing_ = true;
        ++ringSize_;
    }

    void removeLocked(const node* n)
    {
        if (n->next_ == n) {
            hand_ = nullptr;
        } else {
            n->prev_->next_ = n->next_;
            n->next_->prev_ = n->prev_;
            if (hand_ == n)
                hand_ = n->next_;
        }
        n->prev_ = n->next_ = nullptr;
        n->inRing_ = false;
        --ringSize_;
    }

    void waitLocked(std::unique_lock<std::mutex>& lock)
    {
        ++waiters_;
        changed_.wait(lock);
        --waiters_;
    }

    void notifyLocked()
    {
        if (waiters_ > 0)
            changed_.notify_all();
    }

    static void deleteAll(const node* dead) noexcept
    {
        while (dead != nullptr) {
            const node* next = dead->next_;
            delete dead;
            dead = next;
        }
    }

    const std::size_t size_;
    std::mutex mutex_; // all below
    // What is taken at most: the budget, or less once the system refused
    // an open within it.
    std::size_t room_ = size_;
    std::size_t takenSinceRefusal_ = 0;
    std::condition_variable changed_;
    std::size_t held_ = 0;
    unsigned waiters_ = 0;
    const node* hand_ = nullptr; // the ring of open nodes no one let go of
    std::size_t ringSize_ = 0;
    const node* deferred_ = nullptr; // let go of on threads of their own table, still open
    std::atomic<std::size_t> deferredCount_{0};
};

namespace {

// Made at first use, in storage of its own (no allocation), and never
// destroyed: a host's thread may still walk while the process exits.
state& theState()
{
    alignas(state) static unsigned char storage[sizeof(state)];
    static state* const s = new (storage) state();
    return *s;
}

} // namespace

std::size_t size() { return theState().size(); }
std::size_t held() { return theState().held(); }
bool take(std::size_t count, const node* keep, bool wait) { return theState().take(count, keep, wait); }
void give(std::size_t count) noexcept { theState().give(count); }
int pinIfOpen(const node& n) noexcept { return theState().pinIfOpen(n); }
int pinWithRoom(const node& n, std::size_t extra) { return theState().pinWithRoom(n, extra); }
void unpin(const node& n, bool processTable) noexcept { theState().unpin(n, processTable); }
const node* pinNearestOpen(distanceFunction distance, const void* context, int* fd, long* found) noexcept
{
    return theState().pinNearestOpen(distance, context, fd, found);
}
int install(const node& n, int fd, bool pinned) noexcept { return theState().install(n, fd, pinned); }
void release(const node* n, bool processTable) noexcept { theState().release(n, processTable); }
void closeDeferred() noexcept { theState().closeDeferred(); }
std::size_t deferred() noexcept { return theState().deferred(); }
bool awaitAfterRefusal(refusals* seen) noexcept { return theState().awaitAfterRefusal(seen); }

} // namespace fwdesc::describing::budget
