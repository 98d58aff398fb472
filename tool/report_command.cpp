#include "report_command.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "check_command.h"
#include "describing/escape_text.h"
#include "describing/input_lines.h"
#include "describing/line_schema.h"
#include "describing/summary.h"
#include "file_arguments.h"
#include "file_status.h"
#include "output.h"
#include "report_page.h"

namespace fwdesc::tool {

namespace {

// Whether `path` is a regular file (a page written only in part is removed;
// a device such as /dev/full is left be).
bool isRegularFile(const std::string& path)
{
    fileStatus status;
    return statPath(path.c_str(), &status) == 0 && status.regular;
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

// An argument as a POSIX shell reads it back: bare when it holds only
// characters no shell treats specially, else in single quotes.
std::string shellWord(const std::string& word)
{
    const bool bare = !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                              "0123456789_-+=/.,:@%") == std::string::npos;
    if (bare)
        return word;
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

reportMeta metaOf(const reportOptions& options, const std::string& toolName, const std::string& toolVersion)
{
    reportMeta meta{toolName, toolVersion, utcNow(), {}, {}, options.from};
    for (const std::string& word : options.commandLine)
        meta.commandLine += (meta.commandLine.empty() ? "" : " ") + shellWord(word);
    if (options.from.empty()) {
        meta.roots = options.collect.paths;
        if (!options.collect.filesFrom.empty())
            meta.roots.push_back("the paths listed in " + options.collect.filesFrom);
    }
    return meta;
}

// Describes the collected files; each file's row is made on the
// describing threads.
int addDescribedRows(const collectOptions& collect, reportPageWriter& writer, describing::summary& counts)
{
    const auto files = collectFiles(collect);
    describeSettings settings;
    settings.inspect.sections = true;
    settings.jobs = collect.jobs;
    settings.render = [](const describedFile& file) { return packedReportRow(file.json); };
    return describeCollected(*files, settings, [&](const describedFile& file) {
        writer.addRow(file.text);
        counts.add(file.report);
        if (file.report.status == fwStatusFailed)
            std::fputs(fileErrorLine(file, collect.walk.recursive).c_str(), stderr);
    });
}

// The lines of a manifest or a census's JSON lines, read as `check` reads
// them and held to the published schema, so that the page is given only
// lines it can show: a line that is not a describe line is named on
// stderr and left out. Returns the exit status their statuses make, or
// exitUsage when there were lines and none was well formed.
int addRecordedRows(const std::string& name, reportPageWriter& writer, describing::summary& counts)
{
    describing::inputLines lines(name, "manifest", '\n', describing::maxManifestLine);
    int status = 0;
    std::string line;
    std::size_t number = 0;
    std::size_t malformed = 0;
    while (lines.next(&line, &number)) {
        manifestEntry entry;
        describing::summary one;
        try {
            entry = parseManifestLine(line, number, name);
            const std::string fault = describing::lineSchemaFault(entry.recorded);
            if (!fault.empty())
                throw std::invalid_argument(fault);
            one.add(entry.recorded);
        } catch (const manifestError& e) {
            std::fprintf(stderr, "fwdesc: %s\n", e.what());
            ++malformed;
            continue;
        } catch (const std::invalid_argument& e) {
            std::fprintf(stderr, "fwdesc: %s:%zu: %s\n", describing::escapeBytes(name).c_str(), number, e.what());
            ++malformed;
            continue;
        }
        fileReport recorded;
        recorded.status = entry.recorded["status"].get<int>();
        status |= exitBits(recorded);
        writer.addRow(packedReportRow(entry.recorded));
        counts.merge(one);
    }
    return malformed != 0 && counts.files() == 0 ? exitUsage : status;
}

} // namespace

CLI::App* addReportCommand(CLI::App& app, reportOptions& options)
{
    CLI::App* command = app.add_subcommand("report", "Write one HTML page about image files");
    addCollectOptions(*command, options.collect);
    command->add_option("--from", options.from,
                        "Build the page from the JSON lines of a manifest or a census (- for standard "
                        "input), describing nothing");
    command->add_option("-o,--output", options.output,
                        "The HTML file to write (default fwdesc-report.html; - for stdout)");
    return command;
}

int runReport(const reportOptions& options, const std::string& toolName, const std::string& toolVersion)
{
    if (!options.from.empty() && (!options.collect.paths.empty() || !options.collect.filesFrom.empty()))
        throw usageError("--from takes no paths and no --files-from: the files are those it recorded");
    const bool toStdout = options.output == "-";
    std::FILE* out = nullptr;
    if (!toStdout) {
        out = std::fopen(options.output.c_str(), "wb");
        if (out == nullptr) {
            std::fprintf(stderr, "fwdesc: cannot create %s: %s\n", describing::escapeBytes(options.output).c_str(),
                         std::strerror(errno));
            return exitCannotWriteReport;
        }
    }
    bool written = true;
    auto sink = [&](const char* data, std::size_t size) {
        if (toStdout)
            writeOut(data, size);
        else if (written && std::fwrite(data, 1, size, out) != size)
            written = false;
    };
    int status = 0;
    describing::summary counts;
    try {
        reportPageWriter writer(sink, metaOf(options, toolName, toolVersion));
        status = options.from.empty() ? addDescribedRows(options.collect, writer, counts)
                                      : addRecordedRows(options.from, writer, counts);
        writer.finish(counts);
    } catch (...) {
        if (out != nullptr)
            std::fclose(out);
        throw;
    }
    if (toStdout) {
        flushOut();
        return status;
    }
    if (std::fflush(out) != 0)
        written = false;
    if (std::fclose(out) != 0)
        written = false;
    if (!written) {
        std::fprintf(stderr, "fwdesc: %s: cannot write the report\n", describing::escapeBytes(options.output).c_str());
        if (isRegularFile(options.output))
            std::remove(options.output.c_str());
        return exitCannotWriteReport;
    }
    std::fprintf(stderr, "fwdesc: wrote %s: %llu files, %llu could not be described\n",
                 describing::escapeBytes(options.output).c_str(), static_cast<unsigned long long>(counts.files()),
                 static_cast<unsigned long long>(counts.unreadable()));
    return status;
}

} // namespace fwdesc::tool
