#include "describing/ordered_describer.h"

#include <algorithm>
#include <chrono>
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
    std::optional<imageFile> file;
    std::string changed;
    openEntry(entry, &file, &changed);
    if (!file)
        return unreadableFile(entry.path, changed);
    return inspectOpenFile(*file, entry.path, options);
}

namespace {

// Describes one entry; whatever is thrown on the way becomes the file's
// failure, so that one file cannot end the run.
describedFile describeOne(const pathEntry& entry, const describeSettings& settings)
{
    describedFile out;
    out.entry = entry;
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
public:
    describePipeline(const entrySource& source, const describeSettings& settings, std::size_t window,
                     std::size_t batch, std::function<bool()> stopAsked)
        : source_(source), settings_(settings), batch_(batch), stopAsked_(std::move(stopAsked)),
          pending_(window), ring_(window)
    {
    }

    // A describing thread's loop: claims the next few entries taken (as
    // many as are handed over at once), until the list is over or the run
    // stops.
    void work()
    {
        std::vector<pathEntry> claimed;
        claimed.reserve(batch_);
        for (;;) {
            std::size_t first = 0;
            claimed.clear();
            {
                std::unique_lock<std::mutex> lock(mutex_);
                entryTaken_.wait(lock, [&] { return stopped_ || ended_ || claimed_ < taken_; });
                if (stopped_ || claimed_ == taken_)
                    return;
                first = claimed_;
                for (; claimed_ < taken_ && claimed.size() < batch_; ++claimed_)
                    claimed.push_back(std::move(pending_[claimed_ % pending_.size()]));
            }
            for (std::size_t k = 0; k < claimed.size(); ++k)
                describeInto(first + k, claimed[k]);
        }
    }

    // The next file in list order, once it is described; false when all
    // are out. Takes more entries from the source while there is room.
    // Throws describeInterrupted when a stop is asked for, between files
    // and while it waits.
    bool next(describedFile* file)
    {
        if (stopAsked_())
            throw describeInterrupted();
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            result& slot = ring_[visited_ % ring_.size()];
            if (slot.failure)
                std::rethrow_exception(slot.failure);
            if (slot.file) {
                *file = std::move(*slot.file);
                slot.file.reset();
                ++visited_;
                return true;
            }
            if (ended_ && visited_ == total_)
                return false;
            if (!ended_ && taken_ < visited_ + ring_.size()) {
                lock.unlock();
                takeWhileRoom();
                lock.lock();
                continue;
            }
            if (resultReady_.wait_for(lock, interruptPollInterval) == std::cv_status::timeout) {
                lock.unlock();
                if (stopAsked_())
                    throw describeInterrupted();
                lock.lock();
            }
        }
    }

    // No more entries are claimed; those being described are finished.
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        entryTaken_.notify_all();
    }

    // What the source threw, once all before it are out.
    std::exception_ptr sourceFailure() const { return sourceFailure_; }

private:
    void describeInto(std::size_t index, const pathEntry& entry)
    {
        result done;
        try {
            done.file = describeOne(entry, settings_);
        } catch (...) {
            // Not even the failure could be recorded, or the file's line
            // could not be made (out of memory): the run ends there, in
            // order, on the visiting thread.
            done.failure = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ring_[index % ring_.size()] = std::move(done);
        }
        resultReady_.notify_one();
    }

    // On the calling thread, which alone walks the source and alone moves
    // taken_ and visited_ (so it reads them without the lock): fills the
    // room ahead of the next file to visit, handing the entries over a
    // batch at a time, each batch for one thread to claim. The threads read
    // only the slots below taken_, so the next ones are filled without the
    // lock and handed over by moving taken_; each was freed when the entry
    // a ring's length before it was claimed.
    void takeWhileRoom()
    {
        for (std::size_t room = visited_ + ring_.size() - taken_; room > 0;) {
            std::size_t count = 0;
            bool more = true;
            std::exception_ptr failure;
            try {
                while (count < std::min(room, batch_) &&
                       (more = source_(&pending_[(taken_ + count) % pending_.size()])))
                    ++count;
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

    const entrySource& source_;
    const describeSettings& settings_;
    const std::size_t batch_; // entries handed over, and claimed, at once
    const std::function<bool()> stopAsked_;

    std::mutex mutex_; // all below
    std::condition_variable entryTaken_;  // taken, the list ended, or the run stops
    std::condition_variable resultReady_; // a result arrived
    // Entries taken and not yet claimed, by index; those from taken_ on
    // are the calling thread's to fill (takeWhileRoom).
    std::vector<pathEntry> pending_;
    // A file described, or what stopped it from being described.
    struct result {
        std::optional<describedFile> file;
        std::exception_ptr failure;
    };
    std::vector<result> ring_; // results not yet visited, by index
    std::size_t taken_ = 0;
    std::size_t claimed_ = 0;
    std::size_t visited_ = 0;
    bool ended_ = false;
    std::size_t total_ = 0; // once ended_
    bool stopped_ = false;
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
    // Sixteen files a thread: room for each thread to claim eight at a
    // time (measured: one at a time, the threads queue for the lock and
    // are woken once a file) while as many wait for their turn.
    const std::size_t window =
        std::max<std::size_t>(settings.window != 0 ? settings.window : 16 * std::size_t{jobs}, jobs);
    const std::size_t batch = std::max<std::size_t>(1, std::min<std::size_t>(8, window / jobs / 2));
    describePipeline pipeline(source, settings, window, batch, stopAsked);

    // The workers describe while this thread hands the results over in
    // order. A thread that cannot be started is no error: fewer do the
    // work, and with none this thread describes each file itself.
    std::vector<std::thread> workers;
    workers.reserve(jobs);
    for (unsigned j = 0; j < jobs; ++j) {
        try {
            workers.push_back(settings.seams.startThread([&pipeline] { pipeline.work(); }));
        } catch (const std::exception&) {
            break;
        }
    }

    if (workers.empty()) {
        for (pathEntry entry; source(&entry);) {
            if (stopAsked())
                throw describeInterrupted();
            visit(describeOne(entry, settings));
        }
        return;
    }
    std::exception_ptr failure;
    try {
        for (describedFile file; pipeline.next(&file);)
            visit(file);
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
