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

// Gives a stream just opened the library's own buffer: large, so that the
// word sum's 4096-byte blocks do not each cost a system call, and
// page-aligned, so the reads into it are fast (it also spares the runtime
// a file status call). Returns the buffer, to release after the stream is
// closed, or null when the stream keeps the runtime's.
void* attachStreamBuffer(std::FILE* file);
void releaseStreamBuffer(void* buffer);

// Opens `path`, describes it and closes it. `kind` may be null.
int describeImageFile(const char* path, fwHdr* record, imageKind* kind);

} // namespace fwdesc

#endif
