// The descriptors of the process's table that the describing layer holds:
// the walk's directories, the copies its listings read through, the files
// the describing threads open in that table, on every walk of the process
// together. Their number stays within a budget derived once, at first use,
// from RLIMIT_NOFILE; when the budget is reached, the layer closes a
// directory no thread is using at that moment (it is opened again when
// needed, and only if it is still the directory listed), or, when every
// one is in use, waits until a thread gives one back. When the system
// refuses an open within the budget (the host holds more than it left),
// the layer takes less for a while and tries again.
//
// The budget is process-wide state, the one such exception in the layer:
// RLIMIT_NOFILE bounds the process's one table, shared by every thread and
// every walk in it (a census worker runs several walks at once), and how
// many walks run at once is not known beforehand, so no fixed share for
// each walk could both hold the bound and leave a lone walk the room it
// can use. It is thread-safe, never allocates (the directories are the
// nodes of its lists) and never ends: a host's thread may still walk at
// exit.
//
// Internal to the layer: front ends see descriptorBudget() and
// descriptorsHeld() (tree_walk.h).
#ifndef FWDESC_DESCRIBING_DESCRIPTOR_BUDGET_H
#define FWDESC_DESCRIBING_DESCRIPTOR_BUDGET_H

#include <atomic>
#include <cstddef>

namespace fwdesc::describing::budget {

// A directory whose descriptor the budget may close while no thread uses
// it (is "pinned"). Its fields are the budget's, under its lock; what a
// derived class adds is set before the node is first handed to the budget
// and never changes.
class node {
public:
    node() = default;
    virtual ~node() = default;
    node(const node&) = delete;
    node& operator=(const node&) = delete;

    // Whether the descriptor is open now: a hint, read without the lock.
    bool looksOpen() const { return open_.load(std::memory_order_relaxed); }

private:
    friend class state;
    // The budget's, under its lock: the node's owners see it as const.
    mutable int fd_ = -1;
    mutable std::atomic<bool> open_{false};
    mutable unsigned pins_ = 0;
    mutable bool referenced_ = false; // used since the clock's hand last passed
    mutable bool inRing_ = false;     // among the open ones the budget may close
    mutable bool orphaned_ = false;   // let go of while pinned: ends when unpinned
    mutable const node* prev_ = nullptr; // in the ring of open ones, or a list to close
    mutable const node* next_ = nullptr;
};

// What a thread may do: only a thread that uses the process's table (not
// one with a table of its own) takes descriptors, closes them and waits.
// Every call is thread-safe.

// The budget, and what is held of it now.
std::size_t size();
std::size_t held();

// Takes `count` descriptors' room, closing directories no one uses (never
// `keep`) and those let go of on threads of their own table, and waits
// when none can be. False, with nothing taken, only when `wait` is false.
bool take(std::size_t count, const node* keep, bool wait = true);
// Gives back what take took and was not kept by install.
void give(std::size_t count) noexcept;

// The node's descriptor, pinned (not closed until unpinned); -1 when it is
// closed. Needs no room.
int pinIfOpen(const node& n) noexcept;
// The same with `extra` descriptors' room taken with it, waiting for the
// room while holding nothing; -1 (nothing taken) when the node is closed.
int pinWithRoom(const node& n, std::size_t extra);
// On a thread of the process's table or not (`processTable`).
void unpin(const node& n, bool processTable) noexcept;
// The open node of the ring at the least `distance` (0 or more; less for
// a node not wanted), pinned, its descriptor in `fd` and its distance in
// `found`; null when none is wanted. `distance` runs under the budget's
// lock: it reads what never changes and calls nothing of the budget's.
using distanceFunction = long (*)(const node& n, const void* context);
const node* pinNearestOpen(distanceFunction distance, const void* context, int* fd, long* found) noexcept;

// `fd`, just opened with room taken for it, becomes the node's; with
// `pinned`, pinned at once. When another thread opened it meanwhile, `fd`
// is closed and its room given back; the descriptor kept is returned.
int install(const node& n, int fd, bool pinned) noexcept;

// The node's owner lets go of it: on a thread of the process's table its
// descriptor is closed and the node deleted; on a thread with a table of
// its own the node waits, open, for a thread of the process's table to
// close it (closeDeferred, or take when room is short).
void release(const node* n, bool processTable) noexcept;
// Closes every node let go of on a thread of its own table. Process's table only.
void closeDeferred() noexcept;
std::size_t deferred() noexcept;
// After the system refused an open for want of descriptors (the host
// holds more than the budget left it), with nothing of the budget held
// for that open any more: closes every directory no one uses, takes no
// more room from now on than the layer uses with one more (growing back
// to the budget over the next thousands of opens), and waits a moment for
// another thread to give some back. True when the open is worth trying
// again; false when it was refused thrice with nothing else of the
// layer's open (`refusals` counts those for one open), or too often: the
// host holds the rest.
struct refusals {
    unsigned alone = 0; // with nothing else of the layer's open
    unsigned all = 0;
};
bool awaitAfterRefusal(refusals* seen) noexcept;

} // namespace fwdesc::describing::budget

#endif
