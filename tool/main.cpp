// fwdesc: describes firmware image files, writes an HTML report about
// them, checks them against a manifest, and builds test images. This file
// only wires the commands together; each lives in its own file.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <new>
#include <sstream>

#include "command_line.h"
#include "fwdesc.h"
#include "exit_status.h"
#include "output.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fwdesc::tool {
namespace {

// `fwdesc build sectioned`, say: the command whose help a usage error
// points to.
std::string parsedCommandName(const CLI::App& app)
{
    std::string name = app.get_name();
    for (const CLI::App* at = &app;;) {
        const auto chosen = at->get_subcommands();
        if (chosen.empty())
            return name;
        at = chosen.front();
        name += " " + at->get_name();
    }
}

int usageFailure(const std::string& message, const std::string& command)
{
    std::cerr << "fwdesc: " << message << "\nTry '" << command << " --help' for more information.\n";
    return exitUsage;
}

// Help and version go through a string, so that writing them is checked
// like every other output.
int printInformation(const CLI::App& app, const CLI::Error& e)
{
    std::ostringstream text;
    const int status = app.exit(e, text, std::cerr);
    writeOut(text.str());
    flushOut();
    return status;
}

int runCommand(int argc, char** argv)
{
    commandLine line;
    CLI::App& app = line.app;
    line.report.commandLine.assign(argv, argv + argc);

    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << "fwdesc: no command or path given\n" << usageText
                  << "Try 'fwdesc --help' for more information.\n";
        return exitUsage;
    }
    // `fwdesc PATH...` is `fwdesc describe PATH...`.
    if (!isCommandWord(args[0]))
        args.insert(args.begin(), "describe");
    std::reverse(args.begin(), args.end());

    try {
        app.parse(args);
        if (line.describeCommand->parsed())
            return runDescribe(line.describe);
        if (line.reportCommand->parsed())
            return runReport(line.report, "fwdesc", FWDESC_VERSION_STRING);
        if (line.manifestCommand->parsed())
            return runManifest(line.manifest);
        if (line.checkCommand->parsed())
            return runCheck(line.check);
        return runBuild(*line.buildCommand, line.build);
    } catch (const CLI::CallForHelp& e) {
        return printInformation(app, e);
    } catch (const CLI::CallForAllHelp& e) {
        return printInformation(app, e);
    } catch (const CLI::CallForVersion& e) {
        return printInformation(app, e);
    } catch (const CLI::ParseError& e) {
        return usageFailure(e.what(), parsedCommandName(app));
    } catch (const usageError& e) {
        return usageFailure(e.what(), parsedCommandName(app));
    } catch (const writeError&) {
        throw; // reported in run()
    } catch (const outputOverInput& e) {
        std::cerr << "fwdesc: " << e.what() << "\n";
        return exitUsage;
    } catch (const malformedInput& e) {
        std::cerr << "fwdesc: " << e.what() << "\n";
        return exitUsage;
    } catch (const inputError& e) {
        std::cerr << "fwdesc: " << e.what() << "\n";
        return exitNoInput;
    } catch (const imageFileError& e) {
        std::cerr << "fwdesc: " << e.what() << "\n";
        return exitCannotWriteImage;
    } catch (const std::bad_alloc&) {
        throw; // reported in run()
    } catch (const std::exception& e) {
        // Nothing was judged.
        std::cerr << "fwdesc: " << e.what() << "\n";
        return exitUnreadable;
    }
}

int run(int argc, char** argv)
{
    try {
        return runCommand(argc, argv);
    } catch (const writeError& e) {
        std::cerr << "fwdesc: write error: " << e.what() << "\n";
        return exitWriteError;
    } catch (const std::bad_alloc&) {
        // Reading inputs, building, rendering: nothing that could stand
        // for one file's failure. (Out of memory while describing a file
        // is that file's error.)
        std::fputs("fwdesc: out of memory\n", stderr);
        return exitOutOfMemory;
    }
}

// With standard input, output or error closed, the first files the tool
// opens would take their numbers, and output meant for stdout would land
// in an image or a spool file. A read-only /dev/null holds each closed
// one instead: reads see an empty input, writes fail and are reported.
void holdClosedStandardStreams()
{
#ifndef _WIN32
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        const int held = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (held >= 0 && held != fd) {
            dup2(held, fd);
            close(held);
        }
    }
#endif
}

// Standard input and output carry bytes as they are: images (`build -o -`,
// `-` as a path), pages (`report -o -`), lists and lines. In Windows' text
// mode every 0x0A written would become 0D 0A and input would end at the
// first 0x1A; the lines the tool prints end in LF there as everywhere.
void useBinaryStandardStreams()
{
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
}

} // namespace
} // namespace fwdesc::tool

int main(int argc, char** argv)
{
    fwdesc::tool::holdClosedStandardStreams();
    fwdesc::tool::useBinaryStandardStreams();
    fwdesc::tool::useLargeOutputBuffer();
    return fwdesc::tool::run(argc, argv);
}
