// The entry's classification, for the tool and the tests: the same code
// getFirmwareDescription runs, on a path or on a file already open,
// telling which reader judged the file and, when it could not be judged,
// why.
#ifndef FWDESC_DESCRIBE_H
#define FWDESC_DESCRIBE_H

#include <cstdint>

#include "fwdesc.h"

namespace fwdesc {

enum class imageKind {
    none,        // not judged: the first 64 bytes could not be read
    named,       // the name text at the start of the file
    sectioned,   // a chain of sections
    fixedHeader, // a 512-byte header and a word sum
};

const char* imageKindName(imageKind kind);

// Why a call returned fwStatusFailed; `none` for any other status.
enum class describeFailure {
    none,
    noRecord,              // a null record
    cannotOpen,            // the system refused the open: see errorNumber
    notRegularFile,        // a FIFO, socket, device ...
    directory,             // ... or a directory
    readError,             // a read failed
    cannotPosition,        // the file cannot be rewound to its start (a pipe)
    tooShort,              // fewer than the 64 bytes every kind needs
    nameHasNoVersion,      // a named image whose name lacks the version
    tooShortForSection,    // fewer than 16 bytes for the first section header
    tooShortForFixedHeader, // fewer than 512 bytes for a fixed header
    outOfMemory,           // no buffer for the word sum
};

struct describeOutcome {
    int status = fwStatusFailed;
    imageKind kind = imageKind::none;
    describeFailure failure = describeFailure::none;
    int errorNumber = 0; // the system's, for cannotOpen
};

// A short text for the failure: "missing", "permission denied", "too
// short", "name has no version", ... Null for describeFailure::none.
const char* describeFailureText(const describeOutcome& outcome);

struct integrityTap; // readers/readers.h
class fileReader;    // file_reader.h
class imageFile;     // image_file.h

// Describes the file `reader` reads, positioned at its start. With a tap,
// the walk's report, the word sum and the bytes read come along.
describeOutcome describeImageSource(fileReader& reader, fwHdr* record, integrityTap* tap = nullptr);

// Describes a file opened by the caller (image_file.h), who may go on
// reading it; a file that could not be opened gives its open failure.
describeOutcome describeOpenImage(const imageFile& file, fwHdr* record,
                                  integrityTap* tap = nullptr);

// Runs, into the tap, the check the readers left out while judging an
// image of `kind`: the walk of a sectioned image too short for its first
// header, the word sum of a fixed header whose magic or product code
// failed. Nothing for other kinds or a check already run. False when the
// file cannot be positioned at its start.
bool runSkippedIntegrityCheck(const imageFile& file, imageKind kind, integrityTap* tap);

// Reads the part of the file the tap's byte observer has not seen, so
// that it has seen all of it (integrityTap::observedToEnd), or stops once
// it has seen more than `limit` bytes: a file that keeps growing while it
// is read ends there, not at an end that never comes. False on a read
// error or a file that cannot be positioned.
bool observeRestOfFile(fileReader& reader, integrityTap* tap, std::uint64_t limit);

// Opens `path` (a regular file only, without blocking), describes it and
// closes it.
describeOutcome describeImageFile(const char* path, fwHdr* record);

} // namespace fwdesc

#endif
