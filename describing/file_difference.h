// How one file differs between two times: what was known of it then (a
// census's run, an inventory of JSON lines, a file described now), the
// aspects that changed, and the one text line and JSON line a difference
// is shown as. The census's --diff and the tool's comparisons of images
// and of inventories take every rule from here.
//
//   verdict              the status differs
//   kind                 the kind's name differs
//   version              the short or the long version text differs
//   product              the product code, its letters, the vendor or the
//                        product text differs
//   content              both sides have a SHA-256 and the two differ
//   content (no digest)  a side has no SHA-256, and the size or the mtime
//                        differs
//   metadata             the digests are the same and the size, mtime,
//                        ctime, device or inode differs; or, a side having
//                        no digest, only the ctime, device or inode does
//
// A fact one side does not have (a size, a time, a digest) is compared
// with nothing. A file differs when it is new, removed, or changed in an
// aspect other than metadata: metadata alone is shown, but the file's
// bytes and its description are the same. Comparing B with A is the
// mirror of A with B: new and removed swap, before and after swap, the
// aspects stay.
#ifndef FWDESC_DESCRIBING_FILE_DIFFERENCE_H
#define FWDESC_DESCRIBING_FILE_DIFFERENCE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fwdesc.h"

namespace fwdesc::describing {

// What was known of a file at one time. The texts are as the JSON line
// has them (escaped by fieldText); productCodeText is the code's letters,
// empty when they are not all printable. The file's status (size, times,
// device, inode) and its digest are each known or not.
struct fileFacts {
    std::string path; // the path's bytes
    int status = fwStatusFailed;
    std::string kind = "none";
    std::uint32_t imageType = 0;
    std::uint32_t productCode = 0;
    std::string productCodeText;
    std::uint32_t imageChecksum = 0;
    std::string versionShort;
    std::string versionLong;
    std::string vendor;
    std::string product;
    std::string description;
    std::string error;
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> mtimeNs;
    std::optional<std::int64_t> ctimeNs;
    std::optional<std::uint64_t> device;
    std::optional<std::uint64_t> inode;
    std::optional<std::string> sha256; // lower-case hex
};

// The keys factsFromJson reads: the JSON line's own (path, pathBytes,
// status, kind, imageType, productCode, productCodeText, imageChecksum,
// versionShort, versionLong, vendor, product, description, error, size,
// sha256) and the file's status beside them (mtimeNs, ctimeNs, device,
// inode, as integers).
extern const std::vector<std::string> factKeys;

// The facts of a JSON object under factKeys (a tool's JSON line, or a
// census's row under the same names); other keys are not read. The path
// is pathBytes' bytes when it is there, else the path's text. path,
// status and kind must be there; a text left out is empty, a number 0, a
// status fact or the digest unknown. Throws std::invalid_argument when a
// value is not of its key's type or range.
fileFacts factsFromJson(const nlohmann::ordered_json& object);

enum class fileChange { added, removed, changed };

// "new", "removed", "changed".
const char* changeName(fileChange change);

// In the order a changed file lists them.
enum class fileAspect { verdict, kind, version, product, content, contentWithoutDigest, metadata };

// "verdict", "kind", "version", "product", "content", "content (no
// digest)", "metadata".
const char* aspectName(fileAspect aspect);

struct fileDifference {
    fileChange change = fileChange::changed;
    std::vector<fileAspect> aspects; // a changed file's, in fileAspect's order
    std::optional<fileFacts> before;
    std::optional<fileFacts> after;

    const std::string& path() const { return before ? before->path : after->path; }
    // New, removed, or changed in more than its metadata.
    bool differs() const;
};

// How the file differs from `before` to `after`, either of which may be
// missing (new, removed); nothing when both are missing or no aspect
// differs. Throws std::invalid_argument when both are there with other
// paths.
std::optional<fileDifference> compareFiles(const std::optional<fileFacts>& before,
                                           const std::optional<fileFacts>& after);

// The difference as one text line (without the line end); the path as
// escapeBytes writes it:
//   new      PATH: VERDICT, PRODUCTCODE VERSIONSHORT
//   removed  PATH: VERDICT, PRODUCTCODE VERSIONSHORT
//   changed  PATH: ASPECT OLD -> NEW; ASPECT OLD -> NEW
// VERDICT is verdictLabel's, PRODUCTCODE productCodeLabel's, an empty text
// "(none)". Each changed aspect shows its facts on both sides:
//   verdict ok -> corrupt
//   kind named -> fixed-header
//   version 10.0.10 -> 20.0.20       (the long texts when only they differ)
//   product 0x4C4E4156 (VANL) Sample Switch 24 -> ...
//                                    (", vendor TEXT" when the vendors differ)
//   content 3513 bytes, sha256 HEX -> 3515 bytes, sha256 HEX
//   content (no digest) 3513 bytes, mtime TIME -> 3513 bytes, mtime TIME
//   metadata mtime TIME -> TIME, ctime TIME -> TIME
//                                    (each of size, mtime, ctime, device
//                                    and inode that differs)
// A side's fact that is not known is left out. Times are UTC, ISO 8601,
// to the nanosecond: 2027-01-03T12:00:00.123456789Z.
std::string differenceText(const fileDifference& difference);

// The difference as a JSON object: path (jsonPath's text), pathBytes
// (where jsonPath sets it), change, aspects (a changed file's), differs,
// then before and after for the sides there are, each with the JSON
// line's keys and types: status, verdict (verdictNames), kind,
// productCode (a number), productCodeText (when it has letters),
// versionShort, versionLong, vendor, product, size and mtimeNs (when
// known), sha256 (when known).
nlohmann::ordered_json differenceObject(const fileDifference& difference);

// The object as one line (without the line end), as jsonLine writes one.
std::string differenceJsonLine(const fileDifference& difference);

// How many of the differences shown make files differ, and how many are
// of the metadata only.
struct differenceCounts {
    std::uint64_t differing = 0;
    std::uint64_t metadataOnly = 0;

    void add(const fileDifference& difference);
    // "3 image(s) differ", with ", 1 with metadata changed only" when
    // there are such.
    std::string text() const;
};

} // namespace fwdesc::describing

#endif
