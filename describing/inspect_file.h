// Describes one file for every front end (the tool, the Python module):
// the library's own classification and readers on a file opened the way
// the library opens it, plus, when asked, the checks behind the verdict
// (the section walk's trace, or the word sum).
#ifndef FWDESC_DESCRIBING_INSPECT_FILE_H
#define FWDESC_DESCRIBING_INSPECT_FILE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "describe.h"
#include "file_status.h"
#include "fwdesc.h"
#include "readers/section_walk.h"

namespace fwdesc::describing {

// Every section the walk visited, and where and why it stopped.
struct walkTrace {
    std::vector<sectionReport> sections;
    walkResult result{};
};

struct fileReport {
    std::string path; // the path's bytes, as given or found
    int status = fwStatusFailed;
    imageKind kind = imageKind::none;
    // Zero where the library left it untouched. The record is packed (its
    // alignment is 1); aligned here its words are too.
    alignas(8) fwHdr record{};
    std::string error; // why the file could not be described; empty otherwise
    std::optional<walkTrace> walk;         // with the checks, sectioned images
    std::optional<std::uint16_t> wordSum;  // with the checks, fixed-header images
    // With the checks, a fixed-header image whose sum was not taken: why
    // ("file over the size limit"); empty otherwise.
    std::string wordSumRefused;
    std::optional<std::uint64_t> size;     // the open file's status gave it; unset when not opened
    // The open file's whole status (which file it is, when it changed),
    // for a census to know it again; unset when not opened.
    std::optional<fileStatus> stat;
    describeFailure failure = describeFailure::none; // the library's reason for fwStatusFailed
    std::string sha256;      // with a digest: the file's, in lower-case hex ...
    std::string sha256Error; // ... or why there is none (a file too large, a read error)
};

// A digest of a file's bytes, fed every byte once, in file order.
class byteDigest {
public:
    virtual ~byteDigest() = default;
    virtual void update(const void* data, std::size_t size) = 0;
    virtual std::string hexDigest() = 0; // lower-case hex; the digest is spent
};

// The largest file digested: a call reads no more than this of a file,
// the readers' bound on an image's size, so a larger one is not.
constexpr std::uint64_t largestDigestedFile = 0x7FFFFFFF;
constexpr const char* tooLargeToDigest = "over 2147483647 bytes, not hashed";

struct inspectOptions {
    bool sections = false; // also run the checks behind the verdict
    // When set, makes the SHA-256 digest whose result becomes
    // fileReport::sha256 (the front end brings its implementation).
    std::function<std::unique_ptr<byteDigest>()> sha256 = nullptr;
};

// Whether the file could not be opened or read, as opposed to read and
// not judged (too short, a name without a version).
bool couldNotBeRead(const fileReport& report);

// Whether the system refused to open the file, or a directory on its way,
// for want of descriptors (EMFILE): its error is the system's text, "Too
// many open files". The walk reports that only when the host holds what
// the walk's budget could not give back (descriptorBudget, tree_walk.h).
bool lackedDescriptors(const fileReport& report);

// Opens `path` as the library does (a regular file only, never blocking
// on a FIFO or a device), describes it and, with `sections`, runs the
// checks the readers did not run while judging it.
fileReport inspectFile(const std::string& path, const inspectOptions& options);

// The same for a file the caller opened (a walk opens what it finds
// relative to its directory), reported as `path`.
fileReport inspectOpenFile(const imageFile& file, const std::string& path, const inspectOptions& options);

// A path that cannot be described at all (a directory loop, a listing
// that failed, standard input that could not be spooled): status -1, kind
// none, a zero record, and `error` as the reason.
fileReport unreadableFile(const std::string& path, const std::string& error);

} // namespace fwdesc::describing

#endif
