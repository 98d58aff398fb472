#include "report_command.h"

#include <cstdio>
#include <ctime>
#include <optional>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "check_command.h"
#include "describing/escape_text.h"
#include "describing/input_lines.h"
#include "describing/line_schema.h"
#include "describing/summary.h"
#include "file_arguments.h"
#include "output.h"
#include "report_page.h"

namespace fwdesc::tool {

namespace {

std::string utcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
#ifdef _WIN32
    // gmtime_s takes the result first and the time second, the reverse of gmtime_r below.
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
    // An empty word is not bare: it has to come out as '' or it would vanish from the command
    // line.
    const bool bare = !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                              "0123456789_-+=/.,:@%") == std::string::npos;
    if (bare)
        return word;
    std::string out = "'";
    // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting reopened: it's becomes 'it'\''s'.
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

reportMeta metaOf(const reportOptions& options, const std::string& toolName, const std::string& toolVersion)
{
    reportMeta meta{toolName, toolVersion, utcNow(), {}, {}, options.from};
    for (const std::string& word : options.commandLine)
        meta.commandLine += (meta.commandLine.empty() ? "" : " ") + shellWord(word);
    // For recorded lines roots stays empty, and recordedIn names the source instead.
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
    // The reason shown for a file names its first section that is not ok, so the sections must be
    // in the line.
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
            std::fprintf(stderr, "fwdesc: %s:%zu: %s\n", describing::pathText(name).c_str(), number, e.what());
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

// The files a report reads, which its page must not be written over.
std::vector<commandInput> inputsOf(const reportOptions& options)
{
    std::vector<commandInput> inputs;
    for (const std::string& path : options.collect.paths)
        inputs.push_back({"the path", path});
    if (!options.collect.filesFrom.empty())
        inputs.push_back({"--files-from", options.collect.filesFrom});
    if (!options.from.empty())
        inputs.push_back({"--from", options.from});
    return inputs;
}

} // namespace

// CLI11 keeps references to these fields and fills them while parsing, so options must live at
// least until then.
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
    refuseOutputOverInputs(options.output, inputsOf(options));
    std::optional<outputFile> out;
    collectOptions collect = options.collect;
    if (!toStdout) {
        try {
            out.emplace(options.output);
        } catch (const outputFileError& e) {
            std::fprintf(stderr, "fwdesc: %s\n", e.what());
            return exitCannotWriteReport;
        }
        // A walk of the folder the page goes to describes the old page, as
        // it stands until the new one is whole, and never the new one.
        if (out->temporary())
            collect.ownTemporaries.push_back(*out->temporary());
    }
    auto sink = [&](const char* data, std::size_t size) {
        if (toStdout)
            writeOut(data, size);
        else
            out->write(data, size);
    };
    int status = 0;
    describing::summary counts;
    reportPageWriter writer(sink, metaOf(options, toolName, toolVersion));
    status = options.from.empty() ? addDescribedRows(collect, writer, counts)
                                  : addRecordedRows(options.from, writer, counts);
    writer.finish(counts);
    if (toStdout) {
        flushOut();
        return status;
    }
    try {
        out->commit();
    } catch (const outputFileError& e) {
        std::fprintf(stderr, "fwdesc: %s\n", e.what());
        return exitCannotWriteReport;
    }
    std::fprintf(stderr, "fwdesc: wrote %s: %llu files, %llu could not be described\n",
                 describing::pathText(options.output).c_str(), static_cast<unsigned long long>(counts.files()),
                 static_cast<unsigned long long>(counts.unreadable()));
    return status;
}

} // namespace fwdesc::tool
