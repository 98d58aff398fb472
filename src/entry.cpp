// The library's one entry: open the file, read its first 64 bytes, prepare
// the record, tell a named image from the others by its prefix, and hand
// the file to the matching reader. A file that is not a sectioned image by
// its first header goes on to the fixed-header reader, which then decides
// alone.

#include <cerrno>
#include <cstring>

#include "aligned_buffer.h"
#include "describe.h"
#include "image_file.h"
#include "readers/readers.h"

namespace fwdesc {
namespace {

bool asciiEqualIgnoringCase(char a, char b)
{
    // Only A to Z change, whatever the locale: 'Q' (81) becomes 81 - 65 + 97 = 113, 'q', while a
    // byte such as '[' is compared as it is.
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

// Runs only once the first 64 bytes are in, so a file too short or unreadable there leaves the
// caller's record untouched. The tag is set after the memset, which would erase it.
void prepareRecord(fwHdr* record)
{
    std::memset(record, 0, sizeof *record);
    record->recordTag = 4;
}

// Judges the file `reader` reads, from its start: a named image by its
// first 64 bytes alone, any other by the readers of the other kinds.
describeOutcome describeFromStart(fileReader& reader, fwHdr* record, integrityTap* tap)
{
    describeOutcome outcome;
    char leadText[leadTextSize];
    std::size_t got = 0;
    switch (reader.read(leadText, sizeof leadText, &got)) {
    case readEnd::complete: break;
    case readEnd::endOfFile: outcome.failure = describeFailure::tooShort; return outcome;
    case readEnd::error: outcome.failure = describeFailure::readError; return outcome;
    }
    prepareRecord(record);
    // Must come before the prefix test and the named reader, which both get the text with this
    // byte already overwritten.
    leadText[5] = '\0';

    if (hasFamilyPrefix(leadText)) {
        outcome.kind = imageKind::named;
        outcome.status = describeNamedImage(leadText, record);
        if (outcome.status == fwStatusFailed)
            outcome.failure = describeFailure::nameHasNoVersion;
        return outcome;
    }
    outcome.kind = imageKind::sectioned;
    readerResult result = describeSectionedImage(reader, record, tap);
    // A failed status is ruled out first, so that its bits are not taken for flags. The
    // fixed-header result then replaces the sectioned one whole, while the record is passed on
    // without being cleared again.
    if (result.status != fwStatusFailed && (result.status & fwStatusBadFormat) != 0) {
        outcome.kind = imageKind::fixedHeader;
        result = describeFixedHeaderImage(reader, record, tap);
    }
    outcome.status = result.status;
    outcome.failure = result.failure;
    return outcome;
}

void noteObservedBytes(const fileReader& reader, integrityTap* tap)
{
    if (tap != nullptr) {
        tap->observedBytes = reader.observedBytes();
        tap->observedToEnd = reader.observedToEnd();
    }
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
        // The error number matters for cannotOpen alone. Codes not listed go to strerror, whose
        // text a later call may overwrite, so a caller that keeps it needs a copy.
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
    case describeFailure::outOfMemory: return "out of memory";
    }
    return "cannot be read";
}

describeOutcome describeImageSource(fileReader& reader, fwHdr* record, integrityTap* tap)
{
    if (record == nullptr) {
        describeOutcome outcome;
        outcome.failure = describeFailure::noRecord;
        return outcome;
    }
    // The observer goes in before the first read, or the opening 64 bytes would pass it by. The
    // totals are noted afterwards on failure too, since describeFromStart returns here whatever
    // the outcome.
    if (tap != nullptr)
        reader.observeBytes(tap->bytes, tap->bytesContext);
    const describeOutcome outcome = describeFromStart(reader, record, tap);
    noteObservedBytes(reader, tap);
    return outcome;
}

describeOutcome describeOpenImage(const imageFile& file, fwHdr* record, integrityTap* tap)
{
    // The open failure comes before any look at the record: with an unopened file and a null
    // record, the outcome is the open failure, not noRecord.
    if (!file.isOpen()) {
        describeOutcome outcome;
        outcome.failure = openFailureOf(file);
        outcome.errorNumber = file.errorNumber();
        return outcome;
    }
    return describeImageSource(file.reader(), record, tap);
}

// `tap` must not be null here. True means only that the file could be positioned where that was
// needed, not that the check completed.
bool runSkippedIntegrityCheck(const imageFile& file, imageKind kind, integrityTap* tap)
{
    if (!file.isOpen())
        return false;
    fileReader& reader = file.reader();
    if (kind == imageKind::sectioned && !tap->walked) {
        if (!reader.rewind())
            return false;
        tap->walk = walkSectionFile(reader, tap->observer, tap->context);
        tap->walked = true;
    } else if (kind == imageKind::fixedHeader && !tap->summed && !tap->sumOverLimit) {
        if (!reader.rewind())
            return false;
        // Only a complete sum sets `summed`. One that ends over the size limit sets sumOverLimit,
        // which keeps a later call from trying again; after any other end both flags stay false
        // and a later call sums anew.
        const wordSumResult sum = sumFileWords(reader);
        tap->summed = sum.end == wordSumEnd::complete;
        tap->wordSum = sum.sum;
        tap->sumOverLimit = sum.end == wordSumEnd::overSizeLimit;
    }
    noteObservedBytes(reader, tap);
    return true;
}

bool observeRestOfFile(fileReader& reader, integrityTap* tap, std::uint64_t limit)
{
    // At exactly `limit` bytes it still reads: a file of 1000 bytes with a limit of 1000 may need
    // one more read to meet its end and set observedToEnd.
    if (!reader.observedToEnd() && reader.observedBytes() <= limit) {
        // Resumes at the first unseen byte; starting further on would leave a gap, and the reader
        // shows nothing read past one.
        if (!reader.seek(reader.observedBytes()))
            return false;
        const alignedBuffer chunk(sectionWalkChunkSize);
        if (chunk.data() == nullptr)
            return false;
        std::size_t got = 0;
        readEnd end;
        // The limit is checked between chunks, so the count may pass it by up to one chunk. The
        // buffer's contents go unused here: the read itself hands the bytes to the observer.
        do
            end = reader.read(chunk.data(), chunk.size(), &got);
        while (end == readEnd::complete && reader.observedBytes() <= limit);
        if (end == readEnd::error)
            return false;
    }
    noteObservedBytes(reader, tap);
    return true;
}

describeOutcome describeImageFile(const char* path, fwHdr* record)
{
    // Checked before the open, so a null record never touches the file system.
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
    // The kind and the failure reason are dropped; the caller gets the status alone.
    return fwdesc::describeImageFile(path, record).status;
}
