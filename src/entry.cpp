// The library's one entry: open the file, read its first 64 bytes, prepare
// the record, tell a named image from the others by its prefix, and hand
// the file to the matching reader. A file that is not a sectioned image by
// its first header goes on to the fixed-header reader, which then decides
// alone.

#include <cerrno>
#include <cstring>

#include "describe.h"
#include "image_file.h"
#include "readers/readers.h"

namespace fwdesc {
namespace {

bool asciiEqualIgnoringCase(char a, char b)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
}

// The lead text's byte 5 is NUL, so it equals the prefix exactly when the
// file's first five bytes are the prefix's letters in any mix of cases.
bool hasFamilyPrefix(const char (&leadText)[leadTextSize])
{
    for (std::size_t i = 0; i + 1 < sizeof familyPrefix; ++i)
        if (!asciiEqualIgnoringCase(leadText[i], familyPrefix[i]))
            return false;
    return true;
}

void prepareRecord(fwHdr* record)
{
    std::memset(record, 0, sizeof *record);
    record->recordTag = 4;
}

// Judges the file by its lead text (the first 64 bytes, read): a named
// image by that alone, any other by the readers of the stream `file`
// gives, made only then. A null stream means it could not be made.
template <class StreamSource>
int describeFromLead(char (&leadText)[leadTextSize], const StreamSource& file, fwHdr* record,
                     imageKind* kind, integrityTap* tap)
{
    prepareRecord(record);
    leadText[5] = '\0';

    if (hasFamilyPrefix(leadText)) {
        *kind = imageKind::named;
        return describeNamedImage(leadText, record);
    }
    std::FILE* stream = file();
    if (stream == nullptr)
        return fwStatusFailed;
    *kind = imageKind::sectioned;
    const int status = describeSectionedImage(stream, record, tap);
    if (status == fwStatusFailed || (status & fwStatusBadFormat) == 0)
        return status;
    *kind = imageKind::fixedHeader;
    return describeFixedHeaderImage(stream, record, tap);
}

// Which step could not be completed, from the reader that gave up. A
// reader of the file's bytes gives up on a read error, on the end of the
// file, or, having neither met, on a rewind that failed.
describeFailure judgedFailure(std::FILE* file, imageKind kind)
{
    if (std::ferror(file))
        return describeFailure::readError;
    switch (kind) {
    case imageKind::none: return describeFailure::tooShort;
    case imageKind::named: return describeFailure::nameHasNoVersion;
    case imageKind::sectioned:
        return std::feof(file) ? describeFailure::tooShortForSection
                               : describeFailure::cannotPosition;
    case imageKind::fixedHeader:
        return std::feof(file) ? describeFailure::tooShortForFixedHeader
                               : describeFailure::cannotPosition;
    }
    return describeFailure::tooShort;
}

describeFailure openFailureOf(const imageFile& file)
{
    switch (file.failure()) {
    case openFailure::none: break;
    case openFailure::noPath: return describeFailure::cannotOpen;
    case openFailure::cannotOpen: return describeFailure::cannotOpen;
    case openFailure::notRegularFile:
        return file.isDirectory() ? describeFailure::directory : describeFailure::notRegularFile;
    }
    return describeFailure::none;
}

} // namespace

const char* imageKindName(imageKind kind)
{
    switch (kind) {
    case imageKind::none: return "none";
    case imageKind::named: return "named";
    case imageKind::sectioned: return "sectioned";
    case imageKind::fixedHeader: return "fixed-header";
    }
    return "none";
}

const char* describeFailureText(const describeOutcome& outcome)
{
    switch (outcome.failure) {
    case describeFailure::none: return nullptr;
    case describeFailure::noRecord: return "no record";
    case describeFailure::cannotOpen:
        switch (outcome.errorNumber) {
        case ENOENT:
        case ENOTDIR: return "missing";
        case EACCES:
        case EPERM: return "permission denied";
#ifdef ELOOP
        case ELOOP: return "symbolic link loop";
#endif
        default: return std::strerror(outcome.errorNumber);
        }
    case describeFailure::notRegularFile: return "not a regular file";
    case describeFailure::directory: return "not a regular file: directory";
    case describeFailure::readError: return "read error";
    case describeFailure::cannotPosition: return "cannot be positioned";
    case describeFailure::tooShort: return "too short";
    case describeFailure::nameHasNoVersion: return "name has no version";
    case describeFailure::tooShortForSection: return "too short for a section header";
    case describeFailure::tooShortForFixedHeader: return "too short for a fixed header";
    }
    return "cannot be read";
}

describeOutcome describeImageStream(std::FILE* file, fwHdr* record, integrityTap* tap)
{
    describeOutcome outcome;
    if (record == nullptr) {
        outcome.failure = describeFailure::noRecord;
        return outcome;
    }
    char leadText[leadTextSize];
    if (std::fread(leadText, 1, sizeof leadText, file) != sizeof leadText) {
        outcome.failure = judgedFailure(file, imageKind::none);
        return outcome;
    }
    outcome.status = describeFromLead(leadText, [file] { return file; }, record, &outcome.kind, tap);
    if (outcome.status == fwStatusFailed)
        outcome.failure = judgedFailure(file, outcome.kind);
    return outcome;
}

describeOutcome describeOpenImage(const imageFile& file, fwHdr* record, integrityTap* tap)
{
    describeOutcome outcome;
    if (!file.isOpen()) {
        outcome.failure = openFailureOf(file);
        outcome.errorNumber = file.errorNumber();
        return outcome;
    }
    if (record == nullptr) {
        outcome.failure = describeFailure::noRecord;
        return outcome;
    }
    // The lead is read before any stream is made: a named image needs none.
    char leadText[leadTextSize];
    bool readError = false;
    if (!file.readStart(leadText, sizeof leadText, &readError)) {
        outcome.failure = readError ? describeFailure::readError : describeFailure::tooShort;
        return outcome;
    }
    outcome.status = describeFromLead(leadText, [&file] { return file.get(); }, record, &outcome.kind, tap);
    if (outcome.status != fwStatusFailed)
        return outcome;
    if (outcome.kind == imageKind::none) {
        // The stream could not be made after all.
        outcome.failure = openFailureOf(file);
        outcome.errorNumber = file.errorNumber();
    } else if (outcome.kind == imageKind::named) {
        outcome.failure = describeFailure::nameHasNoVersion;
    } else {
        outcome.failure = judgedFailure(file.get(), outcome.kind);
    }
    return outcome;
}

describeOutcome describeImageFile(const char* path, fwHdr* record)
{
    if (record == nullptr) {
        describeOutcome outcome;
        outcome.failure = describeFailure::noRecord;
        return outcome;
    }
    const imageFile file(path);
    return describeOpenImage(file, record);
}

} // namespace fwdesc

int FWDESC_CALL getFirmwareDescription(char* path, fwHdr* record)
{
    return fwdesc::describeImageFile(path, record).status;
}
