// fwdesc: describes firmware image files, and builds test images.
//
//   fwdesc [describe] [--json] [--sections] [-r] [-L] [-j N] PATH...
//   fwdesc report [-r] [-L] [-j N] [-o FILE.html] PATH...
//   fwdesc build named|sectioned|fixed ... -o FILE
//
// Exit status of describe: the OR over all files of their status bits
// (1 bad format, 2 wrong product, 8 corrupt), plus 16 when some file could
// not be described; 0 when every image is ok; 64 for wrong usage.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "build_command.h"
#include "inspect.h"
#include "paths.h"
#include "render.h"
#include "report_command.h"

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace fwdesc::tool {
namespace {

constexpr int exitUsage = 64;
constexpr int exitUnreadable = 16;
constexpr std::size_t progressThreshold = 200;

struct describeOptions {
    std::vector<std::string> paths;
    bool json = false;
    bool sections = false;
    pathOptions walk;
    unsigned jobs = 0;
};

struct describedFile {
    std::string output;
    std::string error; // for stderr, with the path
    int status;
};

describedFile describeEntry(const pathEntry& entry, const describeOptions& options)
{
    fileReport report;
    if (entry.error.empty()) {
        report = inspectFile(entry.path, inspectOptions{options.sections});
    } else {
        report.path = entry.path;
        report.error = entry.error;
    }
    describedFile out;
    out.output = options.json ? renderJson(report, options.sections) + "\n"
                              : renderText(report, options.sections) + "\n";
    out.status = report.status;
    if (report.status == fwStatusFailed)
        out.error = "fwdesc: " + escapeBytes(entry.path.data(), entry.path.size()) + ": " + report.error + "\n";
    return out;
}

// A line on stderr while many files are described, when someone watches.
class progressLine {
public:
    explicit progressLine(std::size_t total)
        : total_(total), shown_(total >= progressThreshold && isatty(fileno(stderr)))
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
    std::size_t total_;
    bool shown_;
    bool drawn_ = false;
};

// Describes the files on `jobs` threads and prints them in list order.
int describeAll(const std::vector<pathEntry>& entries, const describeOptions& options)
{
    std::vector<std::optional<describedFile>> results(entries.size());
    std::mutex mutex;
    std::condition_variable ready;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next++) < entries.size();) {
            describedFile done = describeEntry(entries[i], options);
            std::lock_guard<std::mutex> lock(mutex);
            results[i] = std::move(done);
            ready.notify_all();
        }
    };
    unsigned jobs = options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
    jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, std::max<std::size_t>(entries.size(), 1)));
    // The workers describe while this thread prints in order.
    std::vector<std::thread> workers;
    for (unsigned j = 0; j < jobs; ++j)
        workers.emplace_back(work);

    int exitStatus = 0;
    progressLine progress(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        describedFile file;
        {
            std::unique_lock<std::mutex> lock(mutex);
            ready.wait(lock, [&] { return results[i].has_value(); });
            file = std::move(*results[i]);
            results[i].reset();
        }
        progress.clear();
        std::fputs(file.output.c_str(), stdout);
        if (!file.error.empty()) {
            std::fflush(stdout);
            std::fputs(file.error.c_str(), stderr);
        }
        exitStatus |= file.status == fwStatusFailed ? exitUnreadable : file.status;
        progress.update(i + 1);
    }
    progress.clear();
    for (auto& worker : workers)
        worker.join();
    std::fflush(stdout);
    return exitStatus;
}

void addDescribeOptions(CLI::App& app, describeOptions& options)
{
    app.add_option("paths", options.paths, "Image files (directories with -r)")->required();
    app.add_flag("--json", options.json, "One JSON object per file per line");
    app.add_flag("--sections", options.sections,
                 "Show every section walked, or the word sum, and where the check stopped");
    app.add_flag("-r,--recursive", options.walk.recursive, "Describe the files in directories");
    app.add_flag("-L,--follow-symlinks", options.walk.followSymlinks,
                 "Follow symbolic links met inside directories");
    app.add_option("-j,--jobs", options.jobs, "Files described at once (default: cores)")
        ->check(CLI::Range(1u, 1024u));
}

void writeImage(const std::string& path, const imagebuild::bytes& image)
{
    try {
        imagebuild::writeFile(path, image);
    } catch (const std::runtime_error& e) {
        throw CLI::RuntimeError(std::string("fwdesc: ") + e.what(), 1);
    }
}

void addBuildCommands(CLI::App& build, std::string& output, namedRequest& named,
                      sectionedRequest& sectioned, fixedRequest& fixed)
{
    build.require_subcommand(1);

    CLI::App* n = build.add_subcommand("named", "A named image from its name text");
    n->add_option("name", named.name, "The name, e.g. kevro-a.345-67.X/")->required();
    n->add_option("--size", named.size, "File size; the name is NUL-padded (default 64)")
        ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20));

    CLI::App* s = build.add_subcommand("sectioned", "A sectioned image, each section with its checksum");
    s->add_option("-s,--section", sectioned.sections,
                  "TYPE[:VERSION[:BODY]]: TYPE Boot, \"File System\", SystemOS, RTOS or a number; "
                  "BODY a byte count of generated bytes or @FILE")
        ->required();
    s->add_flag("--wrong-product", sectioned.wrongProduct, "Product number 3 in the first section");
    s->add_option("--corrupt-section", sectioned.corruptSection,
                  "Store a wrong checksum in section N (from 1)");

    CLI::App* f = build.add_subcommand("fixed", "A fixed-header image with its word sum balanced");
    for (CLI::App* kind : {n, s, f})
        kind->add_option("-o,--output", output, "The image file to write")->required();
    f->add_option("--product-code", fixed.productCode, "VANL or VIPE (default VANL)");
    f->add_option("--version", fixed.version, "Version text, 8 bytes");
    f->add_option("--vendor", fixed.vendor, "Vendor text, 64 bytes");
    f->add_option("--product", fixed.product, "Product text, 32 bytes");
    f->add_option("--description", fixed.description, "Description text, 128 bytes");
    f->add_option("--version-long", fixed.versionLong, "Further text, 256 bytes");
    auto* bodySize = f->add_option("--body-size", fixed.bodySize, "Generated body bytes after the header");
    f->add_option("--body", fixed.bodyFile, "Body from a file")->excludes(bodySize);
    f->add_flag("--wrong-magic", fixed.wrongMagic, "A wrong magic word");
    f->add_flag("--wrong-product", fixed.wrongProduct, "A product code that is not supported");
    f->add_flag("--unbalanced", fixed.unbalanced, "Leave the word sum one off zero");
}

bool isCommandWord(const std::string& word)
{
    return word == "describe" || word == "report" || word == "build" || word == "-h" || word == "--help" ||
           word == "--version";
}

int run(int argc, char** argv)
{
    CLI::App app{"Describes firmware image files, and builds test images.", "fwdesc"};
    app.set_version_flag("--version", "fwdesc " FWDESC_VERSION);
    app.require_subcommand(1);

    describeOptions describe;
    CLI::App* describeCommand = app.add_subcommand("describe", "Describe image files (the default)");
    addDescribeOptions(*describeCommand, describe);

    reportOptions report;
    CLI::App* reportCommand = app.add_subcommand("report", "Write one HTML page about image files");
    addReportOptions(*reportCommand, report);

    std::string output;
    namedRequest named;
    sectionedRequest sectioned;
    fixedRequest fixed;
    CLI::App* build = app.add_subcommand("build", "Write a test image");
    addBuildCommands(*build, output, named, sectioned, fixed);

    // `fwdesc PATH...` is `fwdesc describe PATH...`.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && !isCommandWord(args[0]))
        args.insert(args.begin(), "describe");
    std::reverse(args.begin(), args.end());

    try {
        app.parse(args);
        if (describeCommand->parsed())
            return describeAll(expandPaths(describe.paths, describe.walk), describe);
        if (reportCommand->parsed())
            return runReport(report, "fwdesc " FWDESC_VERSION);
        if (build->got_subcommand("named"))
            writeImage(output, buildNamed(named));
        else if (build->got_subcommand("sectioned"))
            writeImage(output, buildSectioned(sectioned));
        else
            writeImage(output, buildFixed(fixed));
        return 0;
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::RuntimeError& e) {
        std::cerr << e.what() << "\n";
        return e.get_exit_code();
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return exitUsage;
    } catch (const usageError& e) {
        std::cerr << "fwdesc: " << e.what() << "\n";
        return exitUsage;
    } catch (const std::exception& e) {
        // Out of memory or threads, say: nothing was judged.
        std::cerr << "fwdesc: " << e.what() << "\n";
        return exitUnreadable;
    }
}

} // namespace
} // namespace fwdesc::tool

int main(int argc, char** argv)
{
    return fwdesc::tool::run(argc, argv);
}
