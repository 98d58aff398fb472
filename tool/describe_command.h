// `fwdesc describe` (the default command): gathers the files to describe
// from the command line, a list file or standard input, describes them on
// several threads and hands each result over in list order, on the
// calling thread. Other commands reuse both halves: the collection, and
// the parallel describing of a list of entries.
#ifndef FWDESC_TOOL_DESCRIBE_COMMAND_H
#define FWDESC_TOOL_DESCRIBE_COMMAND_H

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "describing/inspect_file.h"
#include "exit_status.h"
#include "paths.h"

namespace CLI {
class App;
}

namespace fwdesc::tool {

using describing::fileReport;
using describing::inspectOptions;

// The whole of a list or manifest file (`-`: standard input). Throws
// inputError, naming it as `what` and `name`, when it cannot be read.
std::string readInputText(const std::string& name, const char* what);

// Which files: the paths of the command line (`-` for standard input), or
// those of a list file, and how directories are walked.
struct collectOptions {
    std::vector<std::string> paths;
    pathOptions walk;          // -r, -L
    std::string filesFrom;     // --files-from FILE (`-`: standard input); empty for none
    bool nullSeparated = false; // -0: the list is NUL-separated, not one path a line
    unsigned jobs = 0;         // -j: describing threads; 0 for one a core
};

// Standard input spooled to a file that can be opened by a path, kept for
// as long as the entries that name it are described.
class stdinSpool;

// Hands out the files to describe one at a time, in list order, into
// `entry`; false when there are no more. One caller at a time.
using entrySource = std::function<bool(pathEntry* entry)>;

// The files to describe: the paths and the list as given, walked only as
// the entries are asked for, and what they need kept alive.
struct collectedFiles {
    std::vector<std::string> paths; // the command line's, `-` among them
    std::string listText;           // the --files-from list, whole
    bool nullSeparated = false;     // its paths are NUL-separated
    pathOptions walk;
    std::shared_ptr<stdinSpool> spool; // set when `-` was given

    // A walk over all of them, from the start: the paths in order, then
    // the listed ones (a `-` in a list is a file named `-`). It reads
    // these files, which must outlive it.
    entrySource entries() const;
};

// Spools standard input and reads the list, if given; walks nothing yet.
// Throws inputError for a list that cannot be read, usageError for `-`
// given both as a path and as the list.
collectedFiles collectFiles(const collectOptions& options);

// One described file: the entry, what inspecting it found, and the JSON
// object `describe --json` prints for it (with the sections when asked).
struct describedFile {
    pathEntry entry;
    fileReport report;
    nlohmann::ordered_json json; // null unless describeSettings::json
    std::string text;            // what describeSettings::render made of it
};

// What each described file adds to the exit status: its status bits, or
// 16 when it could not be described.
int exitBits(const fileReport& report);

// The seams the describing threads go through, so that tests can make
// them fail: inspecting one entry, and starting one thread.
struct describeSeams {
    std::function<fileReport(const pathEntry&, const inspectOptions&)> inspect;
    std::function<std::thread(std::function<void()>)> startThread;
};
describeSeams defaultSeams();

struct describeSettings {
    inspectOptions inspect;
    unsigned jobs = 0;       // 0: one thread a core
    // The files taken from the source and not yet visited, at most: those
    // being described and those described and waiting for their turn.
    // 0: sixteen a thread; never fewer than one a thread.
    std::size_t window = 0;
    bool json = true; // give each file its JSON object (on the describing thread)
    // When set, run on the describing thread after the JSON object is made
    // (if `json`): its result becomes the file's `text`, and the object and
    // the report's walk trace are dropped. The visit, on the calling
    // thread, then has only the text to write.
    std::function<std::string(const describedFile&)> render;
    describeSeams seams = defaultSeams();
};

// Describes the entries on up to `jobs` threads and calls `visit` for each
// on the calling thread, in list order. The calling thread alone takes the
// entries from the source, as the describing threads need them and no
// more than `window` ahead of the one visited. An exception while describing one file becomes that file's
// failure; a thread that cannot be started leaves the work to those that
// could (at worst the calling thread). Returns the OR of exitBits over all
// files. An exception thrown by `visit` stops the run and is rethrown once
// the threads are joined; one thrown by the source ends the list there,
// and is rethrown once the files before it are visited.
int describeEntries(const entrySource& entries, const describeSettings& settings,
                    const std::function<void(const describedFile&)>& visit);
int describeEntries(const std::vector<pathEntry>& entries, const describeSettings& settings,
                    const std::function<void(const describedFile&)>& visit);

// Collects and describes: for the report and any other command that wants
// the per-file results of `describe --json`. Throws usageError when no
// path and no list was given, inputError for a list that cannot be read.
// `render`, when given, is describeSettings::render.
int describeCollected(const collectOptions& collect, const inspectOptions& inspect,
                      const std::function<void(const describedFile&)>& visit,
                      std::function<std::string(const describedFile&)> render = {});

enum class progressMode { automatic, always, never };

// What `describe` prints: everything, only the files that are not ok
// (--quiet), or nothing (--status).
enum class outputMode { all, notOk, none };

struct describeOptions {
    collectOptions collect;
    bool json = false;
    bool sections = false;
    outputMode output = outputMode::all;
    progressMode progress = progressMode::automatic;
};

// Adds the collection options to a command: PATH... (`-` for standard
// input), -r, -L, -j, --files-from and -0.
void addCollectOptions(CLI::App& command, collectOptions& options);

// Adds `describe` with its options to `app`; returns it.
CLI::App* addDescribeCommand(CLI::App& app, describeOptions& options);

// Runs the describe command; returns its exit status. Throws usageError
// when no path was given at all.
int runDescribe(const describeOptions& options);

// The progress line's switch: `always`, `never`, or for `automatic` when
// stderr is a terminal and TERM is not `dumb`.
bool progressWanted(progressMode mode, bool stderrIsTerminal, const char* term);

} // namespace fwdesc::tool

#endif
