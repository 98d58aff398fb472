#include "describe_command.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <optional>

#include "build_command.h"
#include "file_status.h"
#include "output.h"
#include "describing/escape_text.h"
#include "describing/json_line.h"
#include "render.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fwdesc::tool {

// Standard input as a file the library can open by a path. On Linux an
// unnamed temporary file (nothing to clean up, even when the run is
// killed) reached as /proc/self/fd/N; on Windows a named temporary file,
// removed when the spool goes. A regular file on standard input is opened
// by its own descriptor's path on Linux, without a copy.
class stdinSpool {
public:
    stdinSpool() { spool(); }
    ~stdinSpool()
    {
#ifdef _WIN32
        if (!path_.empty())
            DeleteFileA(path_.c_str());
#else
        if (fd_ >= 0)
            close(fd_);
#endif
    }
    stdinSpool(const stdinSpool&) = delete;
    stdinSpool& operator=(const stdinSpool&) = delete;

    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }

private:
    void fail(const std::string& what, int error)
    {
        error_ = "cannot read standard input: " + what + ": " + std::strerror(error);
    }

#ifdef _WIN32
    void spool()
    {
        char dir[MAX_PATH + 1];
        char name[MAX_PATH + 1];
        const DWORD length = GetTempPathA(sizeof dir, dir);
        if (length == 0 || length > MAX_PATH || GetTempFileNameA(dir, "fwd", 0, name) == 0) {
            error_ = "cannot read standard input: no temporary file";
            return;
        }
        path_ = name;
        _setmode(_fileno(stdin), _O_BINARY);
        std::FILE* out = std::fopen(name, "wb");
        if (out == nullptr) {
            fail("temporary file", errno);
            return;
        }
        copyStdin(out);
        if (std::fclose(out) != 0 && error_.empty())
            fail("temporary file", errno);
    }

    void copyStdin(std::FILE* out)
    {
        char buffer[65536];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
            if (std::fwrite(buffer, 1, got, out) != got) {
                fail("temporary file", errno);
                return;
            }
        }
        if (std::ferror(stdin))
            fail("read", errno);
    }
#else
    void spool()
    {
        fileStatus status;
        if (statDescriptor(STDIN_FILENO, &status) == 0 && status.regular) {
            path_ = "/proc/self/fd/0";
            return;
        }
        fd_ = openTemporary();
        if (fd_ < 0) {
            fail("temporary file", errno);
            return;
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
        char buffer[65536];
        for (;;) {
            const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
            if (got == 0)
                return;
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                fail("read", errno);
                return;
            }
            for (ssize_t done = 0; done < got;) {
                const ssize_t put = write(fd_, buffer + done, static_cast<std::size_t>(got - done));
                if (put < 0 && errno == EINTR)
                    continue;
                if (put <= 0) {
                    fail("temporary file", errno);
                    return;
                }
                done += put;
            }
        }
    }

    static int openTemporary()
    {
        const char* tmp = std::getenv("TMPDIR");
        const std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
#ifdef O_TMPFILE
        const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0)
            return fd;
#endif
        // No unnamed files on this file system: a named one, unlinked at once.
        std::string name = dir + "/fwdesc-stdin-XXXXXX";
        const int named = mkstemp(name.data());
        if (named >= 0)
            unlink(name.c_str());
        return named;
    }

    int fd_ = -1;
#endif
    std::string path_;
    std::string error_;
};

std::string readInputText(const std::string& name, const char* what)
{
    std::FILE* in = name == "-" ? stdin : std::fopen(name.c_str(), "rb");
    if (in == nullptr)
        throw inputError(std::string("cannot read ") + what + " " + name + ": " + std::strerror(errno));
    std::string text;
    char buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0)
        text.append(buffer, got);
    const bool failed = std::ferror(in) != 0;
    const int error = errno;
    if (in != stdin)
        std::fclose(in);
    if (failed)
        throw inputError(std::string("cannot read ") + what + " " + name + ": " + std::strerror(error));
    return text;
}

namespace {

// The paths of a list one at a time: one a line (or between NULs); empty
// items are no paths.
class listItems {
public:
    listItems(const std::string& text, bool nullSeparated)
        : text_(text), separator_(nullSeparated ? '\0' : '\n')
    {
    }
    bool next(std::string* item)
    {
        while (start_ < text_.size()) {
            std::size_t end = text_.find(separator_, start_);
            if (end == std::string::npos)
                end = text_.size();
            const std::size_t begin = start_;
            start_ = end + 1;
            if (end > begin) {
                item->assign(text_, begin, end - begin);
                return true;
            }
        }
        return false;
    }

private:
    const std::string& text_;
    char separator_;
    std::size_t start_ = 0;
};

// The walk of collectedFiles::entries().
class collectedWalk {
public:
    explicit collectedWalk(const collectedFiles& files)
        : files_(files), walker_(files.walk), list_(files.listText, files.nullSeparated)
    {
    }
    bool next(pathEntry* entry)
    {
        for (;;) {
            if (walker_.next(entry))
                return true;
            if (path_ < files_.paths.size()) {
                const std::string& path = files_.paths[path_++];
                if (path != "-") {
                    walker_.start(path);
                    continue;
                }
                *entry = {"-", files_.spool->error(), files_.spool->path()};
                return true;
            }
            std::string listed;
            if (!list_.next(&listed))
                return false;
            walker_.start(listed);
        }
    }

private:
    const collectedFiles& files_;
    pathWalker walker_;
    std::size_t path_ = 0;
    listItems list_;
};

fileReport inspectEntry(const pathEntry& entry, const inspectOptions& options)
{
    return describing::inspectFile(entry.pathToOpen(), options);
}

fileReport failedReport(const pathEntry& entry, const std::string& error)
{
    return describing::unreadableFile(entry.path, error);
}

// Describes one entry; whatever is thrown on the way becomes the file's
// failure, so that one file cannot end the run.
describedFile describeOne(const pathEntry& entry, const describeSettings& settings)
{
    describedFile out;
    out.entry = entry;
    try {
        out.report = entry.error.empty() ? settings.seams.inspect(entry, settings.inspect)
                                         : failedReport(entry, entry.error);
        out.report.path = entry.path;
    } catch (const std::bad_alloc&) {
        out.report = failedReport(entry, "out of memory");
    } catch (const std::exception& e) {
        out.report = failedReport(entry, std::string("internal error: ") + e.what());
    } catch (...) {
        out.report = failedReport(entry, "internal error");
    }
    if (settings.json)
        out.json = describing::jsonObject(out.report, settings.inspect.sections);
    if (settings.render) {
        // What crosses to the visiting thread is one string: objects made
        // on one thread and freed on another fragment the heap.
        out.text = settings.render(out);
        out.json = nullptr;
        out.report.walk.reset();
    }
    return out;
}

// A line on stderr while many files are described, when someone watches.
class progressLine {
public:
    static constexpr std::size_t threshold = 200; // files, shown unless always

    progressLine(std::size_t total, bool shown) : total_(total), shown_(shown) {}
    void clear()
    {
        if (shown_ && drawn_) {
            std::fputs("\r\033[K", stderr);
            drawn_ = false;
        }
    }
    void update(std::size_t done)
    {
        if (!shown_ || (done % 64 != 0 && done != total_))
            return;
        std::fprintf(stderr, "\r%zu/%zu files described", done, total_);
        drawn_ = true;
    }

private:
    std::size_t total_;
    bool shown_;
    bool drawn_ = false;
};

} // namespace

bool progressWanted(progressMode mode, bool stderrIsTerminal, const char* term)
{
    switch (mode) {
    case progressMode::always: return true;
    case progressMode::never: return false;
    case progressMode::automatic: break;
    }
    return stderrIsTerminal && (term == nullptr || std::strcmp(term, "dumb") != 0);
}

collectedFiles collectFiles(const collectOptions& options)
{
    collectedFiles out;
    out.paths = options.paths;
    out.walk = options.walk;
    const bool stdinIsPath = std::find(options.paths.begin(), options.paths.end(), "-") != options.paths.end();
    if (stdinIsPath && options.filesFrom == "-")
        throw usageError("standard input cannot be both a path (-) and the list (--files-from -)");
    if (stdinIsPath)
        out.spool = std::make_shared<stdinSpool>();
    if (!options.filesFrom.empty()) {
        out.listText = readInputText(options.filesFrom, "list");
        out.nullSeparated = options.nullSeparated;
    }
    return out;
}

entrySource collectedFiles::entries() const
{
    auto state = std::make_shared<collectedWalk>(*this);
    return [state](pathEntry* entry) { return state->next(entry); };
}

int exitBits(const fileReport& report)
{
    return report.status == fwStatusFailed ? exitUnreadable : report.status;
}

describeSeams defaultSeams()
{
    return {inspectEntry, [](std::function<void()> work) { return std::thread(std::move(work)); }};
}

namespace {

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
                     std::size_t batch)
        : source_(source), settings_(settings), batch_(batch), pending_(window), ring_(window)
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
    bool next(describedFile* file)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            std::optional<describedFile>& slot = ring_[visited_ % ring_.size()];
            if (slot) {
                *file = std::move(*slot);
                slot.reset();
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
            resultReady_.wait(lock);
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
        std::optional<describedFile> done;
        try {
            done = describeOne(entry, settings_);
        } catch (...) {
            // Not even the failure could be recorded (out of memory):
            // an empty result still lets the visiting thread go on.
            done.emplace();
            done->report.path = entry.path;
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

    std::mutex mutex_; // all below
    std::condition_variable entryTaken_;  // taken, the list ended, or the run stops
    std::condition_variable resultReady_; // a result arrived
    // Entries taken and not yet claimed, by index; those from taken_ on
    // are the calling thread's to fill (takeWhileRoom).
    std::vector<pathEntry> pending_;
    std::vector<std::optional<describedFile>> ring_; // results not yet visited, by index
    std::size_t taken_ = 0;
    std::size_t claimed_ = 0;
    std::size_t visited_ = 0;
    bool ended_ = false;
    std::size_t total_ = 0; // once ended_
    bool stopped_ = false;
    std::exception_ptr sourceFailure_;
};

} // namespace

int describeEntries(const entrySource& entries, const describeSettings& settings,
                    const std::function<void(const describedFile&)>& visit)
{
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
    describePipeline pipeline(source, settings, window, batch);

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

    int exitStatus = 0;
    if (workers.empty()) {
        for (pathEntry entry; source(&entry);) {
            const describedFile file = describeOne(entry, settings);
            exitStatus |= exitBits(file.report);
            visit(file);
        }
        return exitStatus;
    }
    std::exception_ptr visitFailure;
    try {
        for (describedFile file; pipeline.next(&file);) {
            exitStatus |= exitBits(file.report);
            visit(file);
        }
    } catch (...) {
        visitFailure = std::current_exception();
        pipeline.stop();
    }
    for (auto& worker : workers)
        worker.join();
    if (visitFailure)
        std::rethrow_exception(visitFailure);
    if (pipeline.sourceFailure())
        std::rethrow_exception(pipeline.sourceFailure());
    return exitStatus;
}

int describeEntries(const std::vector<pathEntry>& entries, const describeSettings& settings,
                    const std::function<void(const describedFile&)>& visit)
{
    std::size_t next = 0;
    return describeEntries(
        [&](pathEntry* entry) {
            if (next == entries.size())
                return false;
            *entry = entries[next++];
            return true;
        },
        settings, visit);
}

namespace {

std::size_t countEntries(const collectedFiles& files)
{
    const entrySource entries = files.entries();
    std::size_t count = 0;
    for (pathEntry entry; entries(&entry);)
        ++count;
    return count;
}

void requireSomeFiles(const collectOptions& collect)
{
    if (collect.paths.empty() && collect.filesFrom.empty())
        throw usageError("no files given (PATH..., - for standard input, or --files-from FILE)");
}

} // namespace

int describeCollected(const collectOptions& collect, const inspectOptions& inspect,
                      const std::function<void(const describedFile&)>& visit,
                      std::function<std::string(const describedFile&)> render)
{
    requireSomeFiles(collect);
    const collectedFiles files = collectFiles(collect);
    describeSettings settings;
    settings.inspect = inspect;
    settings.jobs = collect.jobs;
    settings.render = std::move(render);
    return describeEntries(files.entries(), settings, visit);
}

void addCollectOptions(CLI::App& command, collectOptions& options)
{
    command.add_option("paths", options.paths,
                       "Image files (directories with -r); - for standard input");
    command.add_flag("-r,--recursive", options.walk.recursive, "Describe the files in directories");
    command.add_flag("-L,--follow-symlinks", options.walk.followSymlinks,
                     "Follow symbolic links met inside directories");
    command.add_option("-j,--jobs", options.jobs, "Files described at once (default: cores)")
        ->check(CLI::Range(1u, 1024u));
    command.add_option("--files-from", options.filesFrom,
                       "Also describe the paths listed in FILE, one a line; - for standard input");
    command.add_flag("-0,--null", options.nullSeparated,
                     "The --files-from list is NUL-separated, as find -print0 writes it");
}

CLI::App* addDescribeCommand(CLI::App& app, describeOptions& options)
{
    CLI::App* describe = app.add_subcommand("describe", "Describe image files (the default)");
    addCollectOptions(*describe, options.collect);
    describe->add_flag("--json", options.json, "One JSON object per file per line");
    describe->add_flag("--sections", options.sections,
                       "Show every section walked, or the word sum, and where the check stopped");
    auto* quiet = describe->add_flag_callback(
        "-q,--quiet", [&options] { options.output = outputMode::notOk; },
        "Print only the files that are not ok");
    describe->add_flag_callback(
                "--status", [&options] { options.output = outputMode::none; },
                "Print nothing; only the exit status tells")
        ->excludes(quiet);
    describe
        ->add_option_function<std::string>(
            "--progress",
            [&options](const std::string& mode) {
                options.progress = mode == "always"  ? progressMode::always
                                   : mode == "never" ? progressMode::never
                                                     : progressMode::automatic;
            },
            "auto (stderr is a terminal and TERM is not dumb), always or never")
        ->check(CLI::IsMember({"auto", "always", "never"}));
    return describe;
}

int runDescribe(const describeOptions& options)
{
    requireSomeFiles(options.collect);
    const collectedFiles files = collectFiles(options.collect);
    describeSettings settings;
    settings.inspect.sections = options.sections;
    settings.jobs = options.collect.jobs;
    settings.json = false;
    // Each file's lines are made on the describing threads.
    if (options.output != outputMode::none) {
        const bool json = options.json;
        const bool sections = options.sections;
        settings.render = [json, sections](const describedFile& file) {
            return json ? file.json.dump() + "\n" : renderText(file.report, sections) + "\n";
        };
        settings.json = json;
    }

    // --status asks for silence: no progress line unless asked for by name.
    const bool silent = options.output == outputMode::none && options.progress == progressMode::automatic;
    const progressMode mode = silent ? progressMode::never : options.progress;
    const bool watched = progressWanted(mode, isatty(fileno(stderr)) != 0, std::getenv("TERM"));
    // The line shows the total, which the walk knows only at its end: when
    // someone watches, the paths are walked once beforehand, only counted.
    const std::size_t total = watched ? countEntries(files) : 0;
    progressLine progress(total, watched && (mode == progressMode::always || total >= progressLine::threshold));
    std::size_t done = 0;
    auto print = [&](const describedFile& file) {
        progress.clear();
        const bool failed = file.report.status == fwStatusFailed;
        const bool shown = options.output == outputMode::all ||
                           (options.output == outputMode::notOk && file.report.status != fwStatusOk);
        if (shown)
            writeOut(file.text);
        if (failed && options.output != outputMode::none) {
            flushOut();
            std::fputs(("fwdesc: " + describing::escapeBytes(file.entry.path) +
                        ": " + file.report.error + "\n")
                           .c_str(),
                       stderr);
        }
        progress.update(++done);
    };
    int exitStatus = 0;
    try {
        exitStatus = describeEntries(files.entries(), settings, print);
    } catch (...) {
        progress.clear();
        throw;
    }
    progress.clear();
    flushOut();
    return exitStatus;
}

} // namespace fwdesc::tool
