#include "manifest_command.h"

#include <CLI/CLI.hpp>

#include "output.h"
#include "sha256.h"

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
    inspectOptions inspect;
    inspect.sha256 = makeSha256;
    bool unreadable = false;
    describeCollected(
        options.collect, inspect,
        [&](const describedFile& file) {
            writeOut(file.text);
            if (describing::couldNotBeRead(file.report)) {
                flushOut();
                std::fputs(fileErrorLine(file, options.collect.walk.recursive).c_str(), stderr);
            }
            unreadable = unreadable || describing::couldNotBeRead(file.report);
        },
        [](const describedFile& file) { return file.json.dump() + "\n"; });
    flushOut();
    return unreadable ? exitUnreadable : 0;
}

} // namespace fwdesc::tool
