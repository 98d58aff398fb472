#include "describing/ordered_describer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <optional>

#include "image_file.h"
#include "describing/json_line.h"

namespace fwdesc::describing {

fileReport describeEntry(const pathEntry& entry, const inspectOptions& options)
{
    if (!entry.error.empty())
        return unreadableFile(entry.path, entry.error);
    heldDescriptor held; // given back after the file is closed
    std::optional<imageFile> file;
    std::string changed;
    openEntry(entry, &file, &changed, &held);
    if (!file)
        return unreadableFile(entry.path, changed);
    return inspectOpenFile(*file, entry.path, options);
}

namespace {

// Describes one entry; whatever is thrown on the way becomes the file's
// failure, so that one file cannot end the run.
describedFile describeOne(pathEntry entry, const describeSettings& settings)
{
    describedFile out;
    try {
        out.report = entry.error.empty() ? settings.seams.inspect(entry, settings.inspect)
                                         : unreadableFile(entry.path, entry.error);
        out.report.path = entry.path;
    } catch (const std::bad_alloc&) {
        out.report = unreadableFile(entry.path, "out of memory");
    } catch (const std::exception& e) {
        out.report = unreadableFile(entry.path, std::string("internal error: ") + e.what());
    } catch (...) {
        out.report = unreadableFile(entry.path, "internal error");
    }
    out.entry = std::move(entry);
    if (settings.json)
        out.json = jsonObject(out.report, settings.inspect.sections);
    if (settings.render) {
        // What crosses to the visiting thread is one string: objects made
        // on one thread and freed on another fragment the heap.
        out.text = settings.render(out);
        out.json = nullptr;
        out.report.walk.reset();
    }
    return out;
}

// Between the calling thread and the describing threads. The calling
// thread walks the source: it takes entries while fewer than the ring's
// size are out ahead of the next one to visit, and leaves each in its
// slot of `pending_`; the describing threads claim them in list order and
// put each result in its slot of `ring_`; the calling thread takes the
// results out in order. What is held at once is bounded by the ring,
// however long the list, and the walk runs on one thread only: its
// listings are made and freed in one heap, not spread over the heaps of
// whichever threads happened to take the next entry.
class describePipeline {
    struct result;

public:
    describePipeline(const entrySource& source, const describeSettings& settings, std::size_t window,
                     std::size_t batch, unsigned threads, std::function<bool()> stopAsked)
        : source_(source), settings_(settings), batch_(batch), threads_(threads),
          stopAsked_(std::move(stopAsked)), directoriesAtOnce_(std::max<std::size_t>(1, descriptorBudget() / 2)),
          pending_(window), ring_(window), startsDirectory_(window, false)
    {
    }

    // A describing thread's loop: claims the next few entries taken, until
    // the list is over or the run stops. A thread claims its share of
    // those waiting, at most a batch: a few files, perhaps large ones, are
    // shared out among the threads, and a long list goes a batch at a time.
    void work()
    {
        std::vector<pathEntry> claimed;
        claimed.reserve(batch_);
        for (;;) {
            std::size_t first = 0;
            bool leftOver = false;
            claimed.clear();
            {
                std::unique_lock<std::mutex> lock(mutex_);
                entryTaken_.wait(lock, [&] { return stopped_ || ended_ || claimed_ < taken_; });
                if (stopped_ || claimed_ == taken_)
                    return;
                first = claimed_;
                const std::size_t share = (taken_ - claimed_ + threads_ - 1) / threads_;
                for (; claimed_ < taken_ && claimed.size() < std::min(batch_, share); ++claimed_)
                    claimed.push_back(std::move(pending_[claimed_ % pending_.size()]));
                leftOver = claimed_ < taken_;
            }
            // What this thread left is for the next one.
            if (leftOver)
                entryTaken_.notify_one();
            // A stop ends the batch too: the files being described end,
            // and no other starts.
            for (std::size_t k = 0; k < claimed.size() && !stopping_.load(std::memory_order_relaxed); ++k)
                describeInto(first + k, std::move(claimed[k]));
        }
    }

    // The next file in list order, once it is described; null when all
    // are out. The file stays in its slot while the caller visits it, until
    // the next call: a result's memory is made and freed on the describing
    // threads (the one that fills the slot next frees what it held), never
    // here, where taking the locks of the other threads' heaps would cost
    // this thread, which all the others wait on, time on every file. Takes
    // more entries from the source while there is room. Throws
    // describeInterrupted when a stop is asked for, between files and
    // while it waits.
    const describedFile* next()
    {
        if (stopAsked_())
            interrupt();
        if (visiting_) {
            ring_[visited_ % ring_.size()].ready.store(false, std::memory_order_relaxed);
            if (startsDirectory_[visited_ % ring_.size()])
                --directories_;
            ++visited_;
            visiting_ = false;
        }
        // The walk's directories the describing threads let go of are
        // closed here, in the process's table, a few at a time.
        if (deferredDescriptors() >= closedAtOnce)
            closeDeferredDescriptors();
        for (;;) {
            result& slot = ring_[visited_ % ring_.size()];
            if (slot.ready.load(std::memory_order_acquire)) {
                if (slot.failure)
                    std::rethrow_exception(slot.failure);
                visiting_ = true;
                return &slot.file;
            }
            if (ended_ && visited_ == total_)
                return nullptr;
            if (!ended_ && taken_ < visited_ + ring_.size() && directories_ < directoriesAtOnce_) {
                takeWhileRoom();
                continue;
            }
            awaitResult(slot);
        }
    }

    // No more entries are claimed; those being described are finished.
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        stopping_.store(true, std::memory_order_relaxed);
        entryTaken_.notify_all();
    }

    // Stops the run at once, before the stop is reported: a describing
    // thread halfway through its batch starts no other file.
    [[noreturn]] void interrupt()
    {
        stop();
        throw describeInterrupted();
    }

    // What the source threw, once all before it are out.
    std::exception_ptr sourceFailure() const { return sourceFailure_; }

private:
    // Each slot is the describing thread's alone from the claim of its
    // entry until the result is marked ready, and the calling thread's
    // from then until it moves past it: a result crosses with no lock, and
    // the calling thread is woken only when it waits for this very one.
    void describeInto(std::size_t index, pathEntry entry)
    {
        result& slot = ring_[index % ring_.size()];
        try {
            // What the slot held, the file visited a ring's length before,
            // is freed here, on this thread.
            slot.file = describeOne(std::move(entry), settings_);
            slot.failure = nullptr;
        } catch (...) {
            // Not even the failure could be recorded, or the file's line
            // could not be made (out of memory): the run ends there, in
            // order, on the visiting thread.
            slot.failure = std::current_exception();
        }
        slot.ready.store(true, std::memory_order_seq_cst);
        if (awaited_.load(std::memory_order_seq_cst) == index) {
            // Taken and let go, so that the calling thread is either not
            // yet looking at the slot again or already waiting.
            { std::lock_guard<std::mutex> lock(mutex_); }
            resultReady_.notify_one();
        }
    }

    // On the calling thread: waits for the slot of the next file to visit,
    // at most an interval, then asks whether to stop.
    void awaitResult(const result& slot)
    {
        bool timedOut = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            awaited_.store(visited_, std::memory_order_seq_cst);
            if (!slot.ready.load(std::memory_order_seq_cst))
                timedOut = resultReady_.wait_for(lock, interruptPollInterval) == std::cv_status::timeout;
            awaited_.store(nothingAwaited, std::memory_order_relaxed);
        }
        if (timedOut && stopAsked_())
            interrupt();
    }

    // On the calling thread, which alone walks the source and alone moves
    // taken_ and visited_ (so it reads them without the lock): fills the
    // room ahead of the next file to visit, handing the entries over a
    // batch at a time, each batch for one thread to claim. The threads read
    // only the slots below taken_, so the next ones are filled without the
    // lock and handed over by moving taken_; each was freed when the entry
    // a ring's length before it was claimed. The entries out are from at
    // most half the descriptor budget's directories: a tree of a file a
    // directory has no more directories waiting than the budget keeps open.
    void takeWhileRoom()
    {
        for (std::size_t room = visited_ + ring_.size() - taken_; room > 0 && directories_ < directoriesAtOnce_;) {
            std::size_t count = 0;
            bool more = true;
            std::exception_ptr failure;
            try {
                while (count < std::min(room, batch_) && directories_ < directoriesAtOnce_ &&
                       (more = source_(&pending_[(taken_ + count) % pending_.size()]))) {
                    const std::size_t slot = (taken_ + count) % pending_.size();
                    const openDirectory* directory = pending_[slot].directory.get();
                    const bool starts = directory != nullptr && directory != lastDirectory_;
                    startsDirectory_[slot] = starts;
                    if (starts)
                        ++directories_;
                    lastDirectory_ = directory;
                    ++count;
                }
            } catch (...) {
                failure = std::current_exception();
                more = false;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                taken_ += count;
                if (!more) {
                    // At its end, or when it throws, the list is over.
                    ended_ = true;
                    total_ = taken_;
                    sourceFailure_ = failure;
                }
            }
            if (!more) {
                entryTaken_.notify_all();
                return;
            }
            entryTaken_.notify_one();
            room -= count;
        }
    }

    static constexpr std::size_t closedAtOnce = 64;

    const entrySource& source_;
    const describeSettings& settings_;
    const std::size_t batch_; // entries handed over, and claimed, at once, at most
    const unsigned threads_;  // the describing threads there may be
    const std::function<bool()> stopAsked_;
    const std::size_t directoriesAtOnce_; // directories the entries out are from, at most

    std::mutex mutex_; // all below
    std::condition_variable entryTaken_;  // taken, the list ended, or the run stops
    std::condition_variable resultReady_; // the result awaited arrived
    // Entries taken and not yet claimed, by index; those from taken_ on
    // are the calling thread's to fill (takeWhileRoom).
    std::vector<pathEntry> pending_;
    // A file described, or what stopped it from being described.
    struct result {
        describedFile file; // once ready; until then the one visited a ring's length before, if any
        std::exception_ptr failure;
        std::atomic<bool> ready{false};
    };
    std::vector<result> ring_; // results not yet visited, by index
    // The calling thread's alone: which entries out begin a run of entries
    // from one directory, by index, and how many runs are out.
    std::vector<bool> startsDirectory_;
    std::size_t directories_ = 0;
    const openDirectory* lastDirectory_ = nullptr; // of the last entry taken; only compared
    // The index of the result the calling thread waits for, if it waits.
    static constexpr std::size_t nothingAwaited = SIZE_MAX;
    std::atomic<std::size_t> awaited_{nothingAwaited};
    std::size_t taken_ = 0;
    std::size_t claimed_ = 0;
    std::size_t visited_ = 0;
    bool visiting_ = false; // the file at visited_ is out with the caller
    bool ended_ = false;
    std::size_t total_ = 0; // once ended_
    bool stopped_ = false;
    std::atomic<bool> stopping_{false}; // stopped_, read without the lock between files
    std::exception_ptr sourceFailure_;
};

} // namespace

void describeEntries(const entrySource& entries, const describeSettings& settings,
                     const std::function<void(const describedFile&)>& visit)
{
    // The caller's check may cost (it takes an interpreter's lock, say):
    // it is asked once an interval has passed since it last was, between
    // files and while waiting.
    auto lastAsked = std::chrono::steady_clock::now();
    const auto stopAsked = [&settings, &lastAsked] {
        if (!settings.interrupted)
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastAsked < interruptPollInterval)
            return false;
        lastAsked = now;
        return settings.interrupted();
    };
    unsigned jobs = settings.jobs != 0 ? settings.jobs : std::max(1u, std::thread::hardware_concurrency());
    // The first entries are taken before any thread starts, so that a
    // short list starts no more threads than it has files.
    std::deque<pathEntry> first;
    std::exception_ptr firstFailure;
    bool ended = false;
    try {
        while (!ended && first.size() < jobs) {
            pathEntry entry;
            ended = !entries(&entry);
            if (!ended)
                first.push_back(std::move(entry));
        }
    } catch (...) {
        firstFailure = std::current_exception();
        ended = true;
    }
    if (ended)
        jobs = static_cast<unsigned>(std::max<std::size_t>(first.size(), 1));
    const entrySource source = [&](pathEntry* entry) {
        if (!first.empty()) {
            *entry = std::move(first.front());
            first.pop_front();
            return true;
        }
        if (firstFailure)
            std::rethrow_exception(firstFailure);
        return !ended && entries(entry);
    };
    // 128 files a thread: room for each thread to claim 64 at a time while
    // as many wait for their turn. Measured on a million small files:
    // handing over fewer at a time, waking the threads was much of the
    // calling thread's time, which all wait on; with room for fewer, the
    // threads wait for a slow one ahead of them to free the ring.
    const std::size_t window =
        std::max<std::size_t>(settings.window != 0 ? settings.window : 128 * std::size_t{jobs}, jobs);
    const std::size_t batch = std::max<std::size_t>(1, std::min<std::size_t>(64, window / jobs / 2));
    // What the threads let go of is closed on this thread, as it goes and at the end.
    struct closedAtEnd {
        ~closedAtEnd() { closeDeferredDescriptors(); }
    } closes;
    describePipeline pipeline(source, settings, window, batch, jobs, stopAsked);

    // The workers describe while this thread hands the results over in
    // order. A thread that cannot be started is no error: fewer do the
    // work, and with none this thread describes each file itself.
    std::vector<std::thread> workers;
    workers.reserve(jobs);
    for (unsigned j = 0; j < jobs; ++j) {
        try {
            workers.push_back(settings.seams.startThread([&pipeline] {
                const privateDescriptorTable table;
                pipeline.work();
            }));
        } catch (const std::exception&) {
            break;
        }
    }

    if (workers.empty()) {
        for (pathEntry entry; source(&entry);) {
            if (stopAsked())
                throw describeInterrupted();
            visit(describeOne(std::move(entry), settings));
        }
        return;
    }
    std::exception_ptr failure;
    try {
        while (const describedFile* file = pipeline.next())
            visit(*file);
    } catch (...) {
        failure = std::current_exception();
        pipeline.stop();
    }
    for (auto& worker : workers)
        worker.join();
    if (failure)
        std::rethrow_exception(failure);
    if (pipeline.sourceFailure())
        std::rethrow_exception(pipeline.sourceFailure());
}

void describeEntries(const std::vector<pathEntry>& entries, const describeSettings& settings,
                     const std::function<void(const describedFile&)>& visit)
{
    std::size_t next = 0;
    describeEntries(
        [&](pathEntry* entry) {
            if (next == entries.size())
                return false;
            *entry = entries[next++];
            return true;
        },
        settings, visit);
}

} // namespace fwdesc::describing
