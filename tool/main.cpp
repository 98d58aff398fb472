// fwdesc: describes firmware image files, writes an HTML report about
// them, checks them against a manifest, and builds test images. This file
// only wires the commands together; each lives in its own file.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "build_command.h"
#include "check_command.h"
#include "fwdesc.h"
#include "describe_command.h"
#include "exit_status.h"
#include "output.h"
#include "report_command.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fwdesc::tool {
namespace {

const char* const usageText =
    "Usage:\n"
    "  fwdesc [describe] [--json] [--sections] [-q|--status] [--progress=auto|always|never]\n"
    "                    [-r] [-L] [-j N] [--files-from FILE [-0]] PATH...\n"
    "  fwdesc report [-r] [-L] [-j N] [--files-from FILE [-0]] [-o FILE.html] PATH...\n"
    "  fwdesc check [-q|--status] [-j N] MANIFEST\n"
    "  fwdesc build named NAME [--size N] [--allow-short] -o FILE\n"
    "  fwdesc build sectioned -s TYPE[:VERSION[:BODY]]... [--wrong-product]\n"
    "                         [--corrupt-section N] [--allow-short] -o FILE\n"
    "  fwdesc build fixed [--product-code CODE] [--version T] [--vendor T] [--product T]\n"
    "                     [--description T] [--version-long T] [--body-size N | --body FILE]\n"
    "                     [--wrong-magic] [--wrong-product] [--unbalanced] -o FILE\n"
    "  fwdesc --help | --version | COMMAND --help\n";

const char* const exitStatusText =
    "Exit status:\n"
    "  describe  the OR over all files of 1 bad format, 2 wrong product, 8 corrupt,\n"
    "            plus 16 when some file could not be described; 0 when all are ok\n"
    "  report    as describe; 73 the page cannot be written to its file\n"
    "  check     0 all match, 1 some differ, 16 some described ones cannot be read\n"
    "            now, 17 both\n"
    "  build     0 written, 1 the image file cannot be written\n"
    "  any       64 wrong usage or a malformed manifest, 66 a list or manifest\n"
    "            that cannot be read, 74 standard output cannot be written\n";

bool isCommandWord(const std::string& word)
{
    return word == "describe" || word == "report" || word == "build" || word == "check" ||
           word == "-h" || word == "--help" || word == "--version";
}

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
    CLI::App app{"Describes firmware image files, checks them against a manifest, and builds test images.",
                 "fwdesc"};
    app.set_version_flag("--version", "fwdesc " FWDESC_VERSION_STRING);
    app.require_subcommand(1);

    describeOptions describe;
    CLI::App* describeCommand = addDescribeCommand(app, describe);
    reportOptions report;
    CLI::App* reportCommand = addReportCommand(app, report);
    checkOptions check;
    CLI::App* checkCommand = addCheckCommand(app, check);
    buildOptions build;
    CLI::App* buildCommand = addBuildCommand(app, build);
    app.footer([describeCommand] {
        return std::string("\n") + usageText +
               "\nfwdesc PATH... is fwdesc describe PATH...; its options:\n" +
               describeCommand->help("fwdesc") + "\n" + exitStatusText;
    });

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
        if (describeCommand->parsed())
            return runDescribe(describe);
        if (reportCommand->parsed())
            return runReport(report, "fwdesc " FWDESC_VERSION_STRING);
        if (checkCommand->parsed())
            return runCheck(check);
        return runBuild(*buildCommand, build);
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
    } catch (const manifestError& e) {
        std::cerr << "fwdesc: " << e.what() << "\n";
        return exitUsage;
    } catch (const inputError& e) {
        std::cerr << "fwdesc: " << e.what() << "\n";
        return exitNoInput;
    } catch (const imageFileError& e) {
        std::cerr << "fwdesc: " << e.what() << "\n";
        return exitCannotWriteImage;
    } catch (const std::exception& e) {
        // Out of memory, say: nothing was judged.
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

} // namespace
} // namespace fwdesc::tool

int main(int argc, char** argv)
{
    fwdesc::tool::holdClosedStandardStreams();
    return fwdesc::tool::run(argc, argv);
}
