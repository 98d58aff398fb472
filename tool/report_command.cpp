#include "report_command.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>

#include "inspect.h"
#include "render.h"
#include "report_page.h"

namespace fwdesc::tool {

namespace {

constexpr int exitUnreadable = 16;
constexpr int exitCannotWrite = 73;

struct reportedFile {
    std::string json; // script-safe
    int status;
};

// The file's size lets the page draw the part of a sectioned image the
// walk never reached, and a fixed-header image's body.
std::optional<unsigned long long> regularFileSize(const std::string& path)
{
#ifdef _WIN32
    struct __stat64 status;
    if (_stat64(path.c_str(), &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG)
        return std::nullopt;
#else
    struct stat status;
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
#endif
    return static_cast<unsigned long long>(status.st_size);
}

reportedFile reportEntry(const pathEntry& entry)
{
    fileReport report;
    if (entry.error.empty()) {
        report = inspectFile(entry.path, inspectOptions{true});
    } else {
        report.path = entry.path;
        report.error = entry.error;
    }
    // The object `describe --json --sections` prints, and the file's size.
    std::string json = renderJson(report, true);
    if (report.kind != imageKind::none && !json.empty() && json.back() == '}') {
        if (const auto size = regularFileSize(entry.path)) {
            json.pop_back();
            json += ",\"fileSize\":" + std::to_string(*size) + "}";
        }
    }
    return reportedFile{scriptSafeJson(json), report.status};
}

std::string utcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &now);
#else
    gmtime_r(&now, &parts);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// Describes the entries on `jobs` threads and hands them to `take` in list
// order; returns the exit status over them.
template <typename Take>
int reportAll(const std::vector<pathEntry>& entries, unsigned jobs, Take take)
{
    std::vector<std::optional<reportedFile>> results(entries.size());
    std::mutex mutex;
    std::condition_variable ready;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next++) < entries.size();) {
            reportedFile done = reportEntry(entries[i]);
            std::lock_guard<std::mutex> lock(mutex);
            results[i] = std::move(done);
            ready.notify_all();
        }
    };
    if (jobs == 0)
        jobs = std::max(1u, std::thread::hardware_concurrency());
    jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, std::max<std::size_t>(entries.size(), 1)));
    std::vector<std::thread> workers;
    for (unsigned j = 0; j < jobs; ++j)
        workers.emplace_back(work);

    int exitStatus = 0;
    try {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            reportedFile file;
            {
                std::unique_lock<std::mutex> lock(mutex);
                ready.wait(lock, [&] { return results[i].has_value(); });
                file = std::move(*results[i]);
                results[i].reset();
            }
            take(file);
            exitStatus |= file.status == fwStatusFailed ? exitUnreadable : file.status;
        }
    } catch (...) {
        next = entries.size();
        for (auto& worker : workers)
            worker.join();
        throw;
    }
    for (auto& worker : workers)
        worker.join();
    return exitStatus;
}

} // namespace

void addReportOptions(CLI::App& app, reportOptions& options)
{
    app.add_option("paths", options.paths, "Image files (directories with -r)")->required();
    app.add_flag("-r,--recursive", options.walk.recursive, "Report on the files in directories");
    app.add_flag("-L,--follow-symlinks", options.walk.followSymlinks,
                 "Follow symbolic links met inside directories");
    app.add_option("-j,--jobs", options.jobs, "Files described at once (default: cores)")
        ->check(CLI::Range(1u, 1024u));
    app.add_option("-o,--output", options.output, "The HTML file to write (default fwdesc-report.html; - for stdout)");
}

int runReport(const reportOptions& options, const std::string& toolName)
{
    const std::vector<pathEntry> entries = expandPaths(options.paths, options.walk);
    const bool toStdout = options.output == "-";
    std::FILE* out = toStdout ? stdout : std::fopen(options.output.c_str(), "wb");
    if (out == nullptr) {
        std::perror(("fwdesc: " + options.output).c_str());
        return exitCannotWrite;
    }
    bool written = true;
    auto sink = [&](const char* data, std::size_t size) {
        if (written && std::fwrite(data, 1, size, out) != size)
            written = false;
    };
    int status = 0;
    std::size_t unreadable = 0;
    {
        reportPageWriter writer(sink, reportInfo{toolName, utcNow()});
        status = reportAll(entries, options.jobs, [&](const reportedFile& file) {
            writer.addFile(file.json);
            if (file.status == fwStatusFailed)
                ++unreadable;
        });
        writer.finish();
    }
    if (std::fflush(out) != 0)
        written = false;
    if (!toStdout && std::fclose(out) != 0)
        written = false;
    if (!written) {
        std::fprintf(stderr, "fwdesc: %s: cannot write the report\n",
                     escapeBytes(options.output.data(), options.output.size()).c_str());
        // A partial page is removed; a device such as /dev/full is left be.
        if (!toStdout && regularFileSize(options.output))
            std::remove(options.output.c_str());
        return exitCannotWrite;
    }
    if (!toStdout)
        std::fprintf(stderr, "fwdesc: wrote %s: %zu files, %zu could not be described\n",
                     escapeBytes(options.output.data(), options.output.size()).c_str(), entries.size(),
                     unreadable);
    return status;
}

} // namespace fwdesc::tool
