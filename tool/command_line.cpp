/*
 * Builds the whole command line in one constructor: each add function registers its command on
 * `app` and ties the options to a member struct, which parsing then fills. Those ties are
 * references into this object, so it has to stay in place while `app` is used. The usage and exit
 * status texts are written by hand and joined to the help through the footer.
 */
#include "command_line.h"

#include "fwdesc.h"

namespace fwdesc::tool {

const char* const usageText =
    "Usage:\n"
    "  fwdesc [describe] [--format=block|line|json | --json] [--sections] [--sha256]\n"
    "                    [-q|--status] [--progress=auto|always|never]\n"
    "                    [-r] [-L] [-j N] [--files-from FILE [-0]] PATH...\n"
    "  fwdesc report [-r] [-L] [-j N] [--files-from FILE [-0]] [-o FILE.html] PATH...\n"
    "  fwdesc report --from FILE.jsonl [-o FILE.html]\n"
    "  fwdesc manifest [-r] [-L] [-j N] [--files-from FILE [-0]] PATH...\n"
    "  fwdesc check [-q|--status] [--strict] [--ignore-missing] [-j N] MANIFEST\n"
    "  fwdesc build named NAME [--size N] [--allow-short] -o FILE\n"
    "  fwdesc build sectioned -s TYPE[:VERSION[:BODY]]... [--wrong-product]\n"
    "                         [--corrupt-section N] [--allow-short] -o FILE\n"
    "  fwdesc build fixed [--product-code CODE] [--version T] [--vendor T] [--product T]\n"
    "                     [--description T] [--version-long T] [--body-size N | --body FILE]\n"
    "                     [--wrong-magic] [--wrong-product] [--unbalanced] -o FILE\n"
    "  fwdesc --help | --version | COMMAND --help\n";

// These numbers are typed out and not taken from the constants in exit_status.h, so a changed
// status has to be changed in both places.
const char* const exitStatusText =
    "Exit status:\n"
    "  describe  the OR over all files of 1 bad format, 2 wrong product, 8 corrupt,\n"
    "            plus 16 when some file could not be described; 0 when all are ok\n"
    "  report    as describe (with --from, over the recorded statuses); 73 the page\n"
    "            cannot be written to its file\n"
    "  manifest  0 every file described (whatever its verdict), 16 some could not be\n"
    "            read\n"
    "  check     the OR of 1 some file differs, 16 some described one cannot be read\n"
    "            now; 0 all match\n"
    "  build     0 written, 1 the image file cannot be written\n"
    "  any       64 wrong usage, a manifest with no well-formed line or a list\n"
    "            entry over 64 KiB, 66 a list or manifest that cannot be read,\n"
    "            71 out of memory, 74 standard output cannot be written\n";

commandLine::commandLine()
    : app("Describes firmware image files, checks them against a manifest, and builds test images.", "fwdesc")
{
    app.set_version_flag("--version", "fwdesc " FWDESC_VERSION_STRING);
    // Exactly one command must be present when parsing starts. A bare `fwdesc PATH` has none, so
    // `describe` has to be put in front first; isCommandWord tells when.
    app.require_subcommand(1);
    // Options are -x and --name on Windows too, where CLI11 would also take
    // /x: a word starting with '/' is a path from the drive's root. Set
    // before the commands are added, which take it over.
    app.allow_windows_style_options(false);
    describeCommand = addDescribeCommand(app, describe);
    reportCommand = addReportCommand(app, report);
    manifestCommand = addManifestCommand(app, manifest);
    checkCommand = addCheckCommand(app, check);
    buildCommand = addBuildCommand(app, build);
    CLI::App* shownDescribe = describeCommand;
    // Runs when help is asked for, so it shows describe's options as they are by then. The pointer
    // is captured by value because the local is gone once the constructor returns.
    app.footer([shownDescribe] {
        return std::string("\n") + usageText + "\nfwdesc PATH... is fwdesc describe PATH...; its options:\n" +
               shownDescribe->help("fwdesc") + "\n" + exitStatusText;
    });
}

bool isCommandWord(const std::string& word)
{
    // Whole words only: `-q` is no command and belongs to describe, while a file named `report`
    // has to be given as `./report`.
    return word == "describe" || word == "report" || word == "manifest" || word == "build" || word == "check" ||
           word == "-h" || word == "--help" || word == "--version";
}

} // namespace fwdesc::tool
