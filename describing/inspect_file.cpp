#include "describing/inspect_file.h"

#include <cerrno>
#include <cstring>

#include "image_file.h"
#include "readers/readers.h"

namespace fwdesc::describing {

namespace {

void recordSection(const sectionReport& report, void* context)
{
    static_cast<walkTrace*>(context)->sections.push_back(report);
}

// Feeds the digest the bytes the readers read, up to the largest file
// digested; past it the digest is dropped. Nothing is thrown back into
// the library's readers: a digest that fails is noted.
struct digestFeed {
    byteDigest* digest = nullptr;
    std::uint64_t fed = 0;
    bool tooLarge = false;
    std::string failure; // why the digest failed
};

void feedDigest(const std::uint8_t* bytes, std::size_t count, void* context)
{
    auto* feed = static_cast<digestFeed*>(context);
    if (feed->tooLarge || !feed->failure.empty())
        return;
    if (count > largestDigestedFile - feed->fed) {
        feed->tooLarge = true;
        return;
    }
    feed->fed += count;
    try {
        feed->digest->update(bytes, count);
    } catch (const std::exception& e) {
        feed->failure = e.what();
    }
}

} // namespace

bool couldNotBeRead(const fileReport& report)
{
    if (report.status != fwStatusFailed)
        return false;
    switch (report.failure) {
    case describeFailure::tooShort:
    case describeFailure::nameHasNoVersion:
    case describeFailure::tooShortForSection:
    case describeFailure::tooShortForFixedHeader: return false;
    default: return true;
    }
}

bool lackedDescriptors(const fileReport& report)
{
    static const std::string tooMany = std::strerror(EMFILE);
    return report.status == fwStatusFailed && report.error == tooMany;
}

fileReport inspectFile(const std::string& path, const inspectOptions& options)
{
    const imageFile file(path.c_str());
    return inspectOpenFile(file, path, options);
}

fileReport inspectOpenFile(const imageFile& file, const std::string& path, const inspectOptions& options)
{
    fileReport report;
    report.path = path;
    walkTrace trace;
    integrityTap tap;
    tap.observer = recordSection;
    tap.context = &trace;
    // The digest is fed by the reads that judge the file; a file over the
    // bound is not digested, and its bytes are not read for it.
    std::unique_ptr<byteDigest> digest;
    digestFeed feed;
    const bool digested = options.sha256 && file.isOpen() && file.statedSize() <= largestDigestedFile;
    if (digested) {
        digest = options.sha256();
        feed.digest = digest.get();
        tap.bytes = feedDigest;
        tap.bytesContext = &feed;
    }
    const bool tapped = options.sections || digested;
    const describeOutcome outcome = describeOpenImage(file, &report.record, tapped ? &tap : nullptr);
    report.status = outcome.status;
    report.kind = outcome.kind;
    report.failure = outcome.failure;
    if (outcome.failure != describeFailure::none)
        report.error = describeFailureText(outcome);
    if (file.isOpen()) {
        report.size = file.statedSize();
        report.stat = file.status();
    }
    // The checks the readers did not run while judging the file (a
    // sectioned image too short for its first header, a fixed header that
    // failed its magic or product test before the sum) are run on their
    // own, from the start.
    if (options.sections && runSkippedIntegrityCheck(file, report.kind, &tap)) {
        if (report.kind == imageKind::sectioned) {
            trace.result = tap.walk;
            report.walk = std::move(trace);
        } else if (report.kind == imageKind::fixedHeader && tap.summed) {
            report.wordSum = tap.wordSum;
        } else if (report.kind == imageKind::fixedHeader && tap.sumOverLimit) {
            report.wordSumRefused = walkFaultName(walkFault::tooLarge);
        }
    }
    if (options.sha256 && file.isOpen()) {
        // What the readers left unread (a named image beyond its first 64
        // bytes, a walk that stopped early) is read for the digest alone.
        if (!digested || feed.tooLarge)
            report.sha256Error = tooLargeToDigest;
        else if (!observeRestOfFile(file.reader(), &tap, largestDigestedFile))
            report.sha256Error = "read error";
        else if (feed.tooLarge)
            report.sha256Error = tooLargeToDigest;
        else if (!feed.failure.empty())
            report.sha256Error = feed.failure;
        else
            report.sha256 = digest->hexDigest();
    }
    return report;
}

fileReport unreadableFile(const std::string& path, const std::string& error)
{
    fileReport report;
    report.path = path;
    report.error = error;
    return report;
}

} // namespace fwdesc::describing
