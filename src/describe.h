// The entry's classification, for the tool and the tests: the same code
// getFirmwareDescription runs, on a path or on a stream already open, and
// telling which reader judged the file.
#ifndef FWDESC_DESCRIBE_H
#define FWDESC_DESCRIBE_H

#include <cstdio>

#include "fwdesc.h"

namespace fwdesc {

enum class imageKind {
    none,        // not judged: the first 64 bytes could not be read
    named,       // the name text at the start of the file
    sectioned,   // a chain of sections
    fixedHeader, // a 512-byte header and a word sum
};

const char* imageKindName(imageKind kind);

// Describes the open stream, just opened at its start; the caller closes it.
// `kind` may be null.
int describeImageStream(std::FILE* file, fwHdr* record, imageKind* kind);

// Opens `path`, describes it and closes it. `kind` may be null.
int describeImageFile(const char* path, fwHdr* record, imageKind* kind);

} // namespace fwdesc

#endif
