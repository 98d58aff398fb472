/*
 * Runs the collected files through the shared describing loop with the digest switched on and
 * writes one JSON line for each. Files that could not be read also get a line on stderr.
 */
#include "manifest_command.h"

#include <CLI/CLI.hpp>

#include "output.h"
#include "describing/sha256.h"

namespace fwdesc::tool {

CLI::App* addManifestCommand(CLI::App& app, manifestOptions& options)
{
    CLI::App* command = app.add_subcommand(
        "manifest", "Record the files' JSON lines with their size and SHA-256, for check");
    addCollectOptions(*command, options.collect);
    return command;
}

int runManifest(const manifestOptions& options)
{
    const auto files = collectFiles(options.collect);
    describeSettings settings;
    settings.inspect.sha256 = describing::makeSha256;
    settings.jobs = options.collect.jobs;
    settings.render = [](const describedFile& file) { return file.json.dump() + "\n"; };
    bool unreadable = false;
    // The returned exit bits are dropped on purpose: they carry verdicts, and only an unreadable
    // file may change this command's status.
    describeCollected(*files, settings, [&](const describedFile& file) {
        writeOut(file.text);
        if (describing::couldNotBeRead(file.report)) {
            flushOut();
            std::fputs(fileErrorLine(file, options.collect.walk.recursive).c_str(), stderr);
            unreadable = true;
        }
    });
    flushOut();
    return unreadable ? exitUnreadable : 0;
}

} // namespace fwdesc::tool
