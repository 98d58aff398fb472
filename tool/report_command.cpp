#include "report_command.h"

#include <cstdio>
#include <ctime>

#include <CLI/CLI.hpp>

#include "file_status.h"
#include "output.h"
#include "describing/escape_text.h"
#include "describing/json_line.h"
#include "describing/summary.h"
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

// The object `describe --json --sections` prints (its size lets the page
// draw the part of a sectioned image the walk never reached, and a
// fixed-header image's body).
std::string reportedJson(const describedFile& file)
{
    return scriptSafeJson(describing::jsonLine(file.json));
}

} // namespace

CLI::App* addReportCommand(CLI::App& app, reportOptions& options)
{
    CLI::App* command = app.add_subcommand("report", "Write one HTML page about image files");
    addCollectOptions(*command, options.collect);
    command->add_option("-o,--output", options.output,
                        "The HTML file to write (default fwdesc-report.html; - for stdout)");
    return command;
}

int runReport(const reportOptions& options, const std::string& toolName)
{
    const bool toStdout = options.output == "-";
    std::FILE* out = nullptr;
    if (!toStdout) {
        out = std::fopen(options.output.c_str(), "wb");
        if (out == nullptr) {
            std::perror(("fwdesc: " + options.output).c_str());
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
        reportPageWriter writer(sink, reportInfo{toolName, utcNow()});
        // Each file's part of the page is made on the describing threads.
        status = describeCollected(
            options.collect, inspectOptions{true},
            [&](const describedFile& file) {
                writer.addFile(file.text);
                counts.add(file.report);
            },
            reportedJson);
        writer.finish(counts.toJson());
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
        std::fprintf(stderr, "fwdesc: %s: cannot write the report\n",
                     describing::escapeBytes(options.output).c_str());
        if (isRegularFile(options.output))
            std::remove(options.output.c_str());
        return exitCannotWriteReport;
    }
    std::fprintf(stderr, "fwdesc: wrote %s: %llu files, %llu could not be described\n",
                 describing::escapeBytes(options.output).c_str(),
                 static_cast<unsigned long long>(counts.files()), static_cast<unsigned long long>(counts.unreadable()));
    return status;
}

} // namespace fwdesc::tool
