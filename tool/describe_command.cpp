/*
 * Defines the describe command and runs it. Option callbacks fill describeOptions; runDescribe
 * settles the format, collects the files and sets up a render function that turns each report into
 * text on the describing threads. The print callback then writes that text, sends failures to
 * standard error and keeps the progress line out of the way of both. The exit status comes from
 * describeCollected, which gathers it over the files.
 */
#include "describe_command.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "describing/escape_text.h"
#include "describing/json_line.h"
#include "exit_status.h"
#include "render.h"
#include "describing/sha256.h"

#ifdef _WIN32
#include <io.h>
// The Windows C runtime spells these names with an underscore; the mapping lets runDescribe use
// one spelling on both platforms.
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace fwdesc::tool {

namespace {

// Runs a fresh source to its end and drops the entries, so it costs a whole walk. Call it only
// when the files are rereadable, as runDescribe does, because the describing pass needs the same
// paths again.
std::size_t countEntries(const describing::collectedFiles& files)
{
    const describing::entrySource entries = files.entries();
    std::size_t count = 0;
    for (pathEntry entry; entries(&entry);)
        ++count;
    return count;
}

} // namespace

// The callbacks hold `options` by reference and run while the command line is parsed, so it must
// live at least that long.
CLI::App* addDescribeCommand(CLI::App& app, describeOptions& options)
{
    CLI::App* describe = app.add_subcommand("describe", "Describe image files (the default)");
    addCollectOptions(*describe, options.collect);
    describe
        ->add_option_function<std::string>(
            "--format",
            [&options](const std::string& name) {
                // IsMember below admits only three names, so the last branch can stand for block.
                options.format = name == "json"   ? outputFormat::json
                                 : name == "line" ? outputFormat::line
                                                  : outputFormat::block;
                // Kept apart from the format because block is also the default: `-q
                // --format=block` prints blocks, while `-q` alone prints lines.
                options.formatGiven = true;
            },
            "block (the default: labelled lines a file), line (one line a file) or json")
        ->check(CLI::IsMember({"block", "line", "json"}));
    describe->add_flag_callback(
        "--json",
        [&options] {
            options.format = outputFormat::json;
            options.formatGiven = true;
        },
        "One JSON object per file per line (--format=json)");
    describe->add_flag("--sections", options.sections,
                       "Show every section walked, or the word sum, and where the check stopped");
    describe->add_flag("--sha256", options.sha256, "Give the SHA-256 of each file's bytes");
    auto* quiet = describe->add_flag_callback(
        "-q,--quiet", [&options] { options.output = outputMode::notOk; },
        "Print only the files that are not ok, one line each unless --format or --json is given");
    describe->add_flag_callback(
                "--status", [&options] { options.output = outputMode::none; },
                "Print nothing; only the exit status tells")
        ->excludes(quiet);
    describe
        ->add_option_function<std::string>(
            "--progress",
            [&options](const std::string& mode) {
                // The last branch stands for "auto", the one other name the check admits.
                options.progress = mode == "always"  ? progressMode::always
                                   : mode == "never" ? progressMode::never
                                                     : progressMode::automatic;
            },
            "auto (stderr is a terminal and TERM is not dumb), always or never")
        ->check(CLI::IsMember({"auto", "always", "never"}));
    return describe;
}

outputFormat effectiveFormat(const describeOptions& options)
{
    if (!options.formatGiven && options.output == outputMode::notOk)
        return outputFormat::line;
    return options.format;
}

int runDescribe(const describeOptions& options)
{
    const outputFormat format = effectiveFormat(options);
    // Tests the effective format and not the option, so `-q --sections` is refused too, before any
    // file is collected.
    if (format == outputFormat::line && options.sections)
        throw usageError("--sections shows in the block and json formats, not in one line a file");
    const auto files = collectFiles(options.collect);
    describeSettings settings;
    settings.inspect.sections = options.sections;
    if (options.sha256)
        settings.inspect.sha256 = describing::makeSha256;
    settings.jobs = options.collect.jobs;
    settings.json = false;
    // Each file's lines are made on the describing threads.
    if (options.output != outputMode::none) {
        // Copied so that the render function holds two plain values and no reference to the
        // options.
        const bool sections = options.sections;
        settings.render = [format, sections](const describedFile& file) {
            std::string text;
            switch (format) {
            case outputFormat::json:
                describing::appendJsonLine(text, file.report, sections);
                text += '\n';
                return text;
            case outputFormat::line: return renderLine(file.report);
            case outputFormat::block: break;
            }
            return renderText(file.report, sections) + "\n";
        };
    }

    // --status asks for silence: no progress line unless asked for by name.
    const bool silent = options.output == outputMode::none && options.progress == progressMode::automatic;
    // Only the automatic mode is silenced: `--status --progress=always` still shows the line.
    const progressMode mode = silent ? progressMode::never : options.progress;
    const bool watched = progressWanted(mode, isatty(fileno(stderr)) != 0, std::getenv("TERM"));
    // The line shows the total, which the walk knows only at its end: when
    // someone watches, the paths are walked once beforehand, only counted.
    std::optional<std::size_t> total;
    // When the paths can be read only once, counting would use them up, so the total stays unset.
    if (watched && files->rereadable())
        total = countEntries(*files);
    progressLine progress(total, watched, mode == progressMode::always);
    std::size_t done = 0;
    // Clears the progress line before writing and draws it again afterwards, so that output does
    // not land on the same terminal line. `done` rises for files that are not shown too, which
    // keeps it in step with the total.
    auto print = [&](const describedFile& file) {
        progress.clear();
        const bool failed = file.report.status == fwStatusFailed;
        const bool shown = options.output == outputMode::all ||
                           (options.output == outputMode::notOk && file.report.status != fwStatusOk);
        if (shown)
            writeOut(file.text);
        if (failed && options.output != outputMode::none) {
            // Puts the file's own output ahead of its error line when both streams go to one
            // place.
            flushOut();
            std::fputs(fileErrorLine(file, options.collect.walk.recursive).c_str(), stderr);
        }
        progress.update(++done);
    };
    int exitStatus = 0;
    std::size_t lackingDescriptors = 0;
    try {
        // Passing the counter makes describeCollected leave out its own closing line, which would
        // otherwise be printed before the progress line is finished.
        exitStatus =
            describeCollected(*files, settings, print, options.output != outputMode::none, &lackingDescriptors);
    } catch (...) {
        // The exception's message is printed further up; clearing first keeps it from being
        // appended to a half-drawn progress line.
        progress.clear();
        throw;
    }
    progress.finish(done);
    flushOut();
    // The closing line: how many the system refused for want of descriptors.
    if (options.output != outputMode::none)
        std::fputs(lackOfDescriptorsLine(lackingDescriptors).c_str(), stderr);
    return exitStatus;
}

} // namespace fwdesc::tool
