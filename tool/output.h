// What the tool writes, checked: a run whose output did not arrive (a full
// disk, an I/O error, a closed stdout, a reader gone while SIGPIPE is
// ignored) must not end with a success status. Standard output streams;
// a file named with -o is written whole or not at all, and never over a
// file the run reads.
#ifndef FWDESC_TOOL_OUTPUT_H
#define FWDESC_TOOL_OUTPUT_H

#include <cstddef>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "describing/file_identity.h"
#include "exit_status.h"

namespace fwdesc::tool {

// What a command prints: everything, only the files that are not ok or
// differ (--quiet), or nothing (--status).
enum class outputMode { all, notOk, none };

// Standard output not to a terminal is written in blocks of 64 KiB rather
// than of stdio's default (often 4 KiB): a walk prints a line a file. A
// terminal keeps its line buffering. Called before anything is written.
void useLargeOutputBuffer();

// Writes to standard output; throws writeError when the stream fails.
void writeOut(const std::string& text);
void writeOut(const void* data, std::size_t size);

// Flushes standard output (stdio and iostreams both) and throws writeError
// when anything written to it so far was lost.
void flushOut();

// A file named with -o that cannot be created or written; what() says
// which and why ("cannot create PATH: REASON", "cannot write PATH: REASON").
struct outputFileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A file the tool writes (-o FILE, not `-`), streamed into a temporary file
// beside it (describing::temporaryOutputName), created as a new file is
// (its mode as the umask leaves it), which takes the file's name only once
// all of it was written and closed: until then the old file stays as it
// was, and an output that fails or is left unfinished leaves it so and
// takes its temporary file away. Through a symbolic link, the file the
// link names is replaced. A name that is no regular file (a device, a
// pipe) is written in place: a temporary file renamed would take the
// place of the device.
class outputFile {
public:
    // Throws outputFileError when the file cannot be created.
    explicit outputFile(const std::string& path);
    ~outputFile();
    outputFile(const outputFile&) = delete;
    outputFile& operator=(const outputFile&) = delete;

    // A failed write is kept, for commit to report.
    void write(const void* data, std::size_t size);
    // Closes the file and puts it in place; throws outputFileError when
    // any of it could not be written.
    void commit();
    // Which file the temporary one is; none when written in place.
    const std::optional<describing::fileIdentity>& temporary() const { return temporaryIdentity_; }

private:
    [[noreturn]] void fail(int error);

    std::string path_;      // as given, for the messages
    std::string target_;    // the file the output becomes: the path, or the file its link names
    std::string temporary_; // empty when written in place
    std::optional<describing::fileIdentity> temporaryIdentity_;
    std::FILE* stream_ = nullptr;
    int writeError_ = 0; // the first failed write's error number (-1: unknown)
    bool committed_ = false;
};

// A file an output must not be: a path the command reads, and what it is
// to the command ("--from", "the path", "the body file").
struct commandInput {
    std::string role;
    std::string path; // `-`: standard input
};

// Refuses (outputOverInput) an output that is one of the inputs: the same
// file, by its device and number, whatever its name. Asks the system only,
// and opens nothing for writing. `-` for an output is standard output.
void refuseOutputOverInputs(const std::string& output, const std::vector<commandInput>& inputs);

} // namespace fwdesc::tool

#endif
