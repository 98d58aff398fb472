#include "describe_command.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>

#include "build_command.h"
#include "output.h"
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
        struct stat status;
        if (fstat(STDIN_FILENO, &status) == 0 && S_ISREG(status.st_mode)) {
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

std::vector<std::string> readList(const collectOptions& options)
{
    const std::string text = readInputText(options.filesFrom, "list");

    // One path a line (or between NULs); empty items are no paths.
    const char separator = options.nullSeparated ? '\0' : '\n';
    std::vector<std::string> paths;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            paths.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return paths;
}

fileReport inspectEntry(const pathEntry& entry, const inspectOptions& options)
{
    return inspectFile(entry.pathToOpen(), options);
}

fileReport failedReport(const pathEntry& entry, const std::string& error)
{
    fileReport report;
    report.path = entry.path;
    report.error = error;
    return report;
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
    out.json = renderJsonObject(out.report, settings.inspect.sections);
    return out;
}

// A line on stderr while many files are described, when someone watches.
class progressLine {
public:
    progressLine(std::size_t total, progressMode mode)
        : total_(total),
          shown_(mode == progressMode::always ||
                 (total >= threshold && progressWanted(mode, isatty(fileno(stderr)) != 0,
                                                       std::getenv("TERM"))))
    {
    }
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
    static constexpr std::size_t threshold = 200;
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
    const bool stdinIsList = options.filesFrom == "-";
    for (const std::string& path : options.paths) {
        if (path != "-") {
            const auto expanded = expandPaths({path}, options.walk);
            out.entries.insert(out.entries.end(), expanded.begin(), expanded.end());
            continue;
        }
        if (stdinIsList)
            throw usageError("standard input cannot be both a path (-) and the list (--files-from -)");
        if (!out.spool)
            out.spool = std::make_shared<stdinSpool>();
        out.entries.push_back({"-", out.spool->error(), out.spool->path()});
    }
    // Listed paths are taken as they are: a `-` in a list is a file named `-`.
    if (!options.filesFrom.empty()) {
        const auto listed = expandPaths(readList(options), options.walk);
        out.entries.insert(out.entries.end(), listed.begin(), listed.end());
    }
    return out;
}

int exitBits(const fileReport& report)
{
    return report.status == fwStatusFailed ? exitUnreadable : report.status;
}

describeSeams defaultSeams()
{
    return {inspectEntry, [](std::function<void()> work) { return std::thread(std::move(work)); }};
}

int describeEntries(const std::vector<pathEntry>& entries, const describeSettings& settings,
                    const std::function<void(const describedFile&)>& visit)
{
    std::vector<std::optional<describedFile>> results(entries.size());
    std::mutex mutex;
    std::condition_variable ready;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};
    auto work = [&] {
        for (std::size_t i; !stopped && (i = next++) < entries.size();) {
            std::optional<describedFile> done;
            try {
                done = describeOne(entries[i], settings);
            } catch (...) {
                // Not even the failure could be recorded (out of memory):
                // an empty result still lets the printing thread go on.
                done.emplace();
                done->report.path = entries[i].path;
            }
            std::lock_guard<std::mutex> lock(mutex);
            results[i] = std::move(done);
            ready.notify_all();
        }
    };
    unsigned jobs = settings.jobs != 0 ? settings.jobs : std::max(1u, std::thread::hardware_concurrency());
    jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, std::max<std::size_t>(entries.size(), 1)));
    // The workers describe while this thread hands the results over in
    // order. A thread that cannot be started is no error: fewer do the
    // work, and with none this thread describes each file itself.
    std::vector<std::thread> workers;
    for (unsigned j = 0; j < jobs; ++j) {
        try {
            workers.push_back(settings.seams.startThread(work));
        } catch (const std::exception&) {
            break;
        }
    }

    int exitStatus = 0;
    std::exception_ptr visitFailure;
    try {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            describedFile file;
            if (workers.empty()) {
                file = describeOne(entries[i], settings);
            } else {
                std::unique_lock<std::mutex> lock(mutex);
                ready.wait(lock, [&] { return results[i].has_value(); });
                file = std::move(*results[i]);
                results[i].reset();
            }
            exitStatus |= exitBits(file.report);
            visit(file);
        }
    } catch (...) {
        visitFailure = std::current_exception();
        stopped = true;
    }
    for (auto& worker : workers)
        worker.join();
    if (visitFailure)
        std::rethrow_exception(visitFailure);
    return exitStatus;
}

namespace {

void requireSomeFiles(const collectOptions& collect)
{
    if (collect.paths.empty() && collect.filesFrom.empty())
        throw usageError("no files given (PATH..., - for standard input, or --files-from FILE)");
}

} // namespace

int describeCollected(const collectOptions& collect, const inspectOptions& inspect,
                      const std::function<void(const describedFile&)>& visit)
{
    requireSomeFiles(collect);
    const collectedFiles files = collectFiles(collect);
    describeSettings settings;
    settings.inspect = inspect;
    settings.jobs = collect.jobs;
    return describeEntries(files.entries, settings, visit);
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

    // --status asks for silence: no progress line unless asked for by name.
    const bool silent = options.output == outputMode::none && options.progress == progressMode::automatic;
    progressLine progress(files.entries.size(), silent ? progressMode::never : options.progress);
    std::size_t done = 0;
    auto print = [&](const describedFile& file) {
        progress.clear();
        const bool failed = file.report.status == fwStatusFailed;
        const bool shown = options.output == outputMode::all ||
                           (options.output == outputMode::notOk && file.report.status != fwStatusOk);
        if (shown)
            writeOut(options.json ? file.json.dump() + "\n"
                                  : renderText(file.report, options.sections) + "\n");
        if (failed && options.output != outputMode::none) {
            flushOut();
            std::fputs(("fwdesc: " + escapeBytes(file.entry.path.data(), file.entry.path.size()) +
                        ": " + file.report.error + "\n")
                           .c_str(),
                       stderr);
        }
        progress.update(++done);
    };
    int exitStatus = 0;
    try {
        exitStatus = describeEntries(files.entries, settings, print);
    } catch (...) {
        progress.clear();
        throw;
    }
    progress.clear();
    flushOut();
    return exitStatus;
}

} // namespace fwdesc::tool
