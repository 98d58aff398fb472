// Every exit status of the tool, and the exceptions that end a command
// with one of them (main.cpp turns each into its status and message).
//
//   0     all is well (describe: every file ok; check: all match)
//   1-11  describe, report: the OR over all files of 1 bad format,
//         2 wrong product, 8 corrupt
//   16    describe, report: some file could not be described (ORed with
//         the bits); check: some described file cannot be read now
//   1     check: some file differs from its manifest line (17 with 16);
//         build: the image file cannot be written
//   64    wrong usage, a malformed manifest, a list entry over 64 KiB
//         or holding a NUL, an output that is one of the inputs
//   66    a list or manifest file that cannot be read, or a device
//   71    out of memory (while describing one file, that file's error)
//   73    report: the page cannot be written to its file
//   74    standard output cannot be written
#ifndef FWDESC_TOOL_EXIT_STATUS_H
#define FWDESC_TOOL_EXIT_STATUS_H

#include <stdexcept>

#include "describing/input_lines.h"

namespace fwdesc::tool {

constexpr int exitUnreadable = 16;        // some file could not be described
constexpr int exitChanged = 1;            // check: some file is not what the manifest says
constexpr int exitCannotWriteImage = 1;   // build: the image file cannot be written
constexpr int exitUsage = 64;             // EX_USAGE
constexpr int exitNoInput = 66;           // EX_NOINPUT: a list or manifest that cannot be read
constexpr int exitCannotWriteReport = 73; // EX_CANTCREAT
constexpr int exitOutOfMemory = 71;       // EX_OSERR: out of memory, but while describing a file
constexpr int exitWriteError = 74;        // EX_IOERR: standard output failed

// A bad value on the command line; the message says which and why (64).
struct usageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A list or manifest that holds what it must not (an entry or line over
// its bound); what() names the item (64).
using describing::malformedInput;

// A manifest line that is not a describe line; what() names the line (64).
struct manifestError : malformedInput {
    using malformedInput::malformedInput;
};

// A list of paths (or a manifest) that cannot be read, or a device that
// is no list; what() says which and why (66).
using describing::inputError;

// The image file could not be written (1).
struct imageFileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An output that would be written over one of the command's inputs;
// what() names both (64).
struct outputOverInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Standard output could not be written; what() is the reason (74).
struct writeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace fwdesc::tool

#endif
