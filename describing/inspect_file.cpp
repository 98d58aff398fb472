#include "describing/inspect_file.h"

#include <cstdio>

#include <vector>

#include "image_file.h"
#include "readers/readers.h"

namespace fwdesc::describing {

namespace {

void recordSection(const sectionReport& report, void* context)
{
    static_cast<walkTrace*>(context)->sections.push_back(report);
}

// Back to the start of a stream the readers have read from, its error and
// end flags cleared, for a check of its own.
bool rewoundToStart(std::FILE* file)
{
    if (std::fseek(file, 0, SEEK_SET) != 0)
        return false;
    std::clearerr(file);
    return true;
}

// The checks the readers did not run while judging the file (a sectioned
// image too short for its first header, a fixed header that failed its
// magic or product test before the sum), run on their own from the start.
void addMissingChecks(std::FILE* file, const integrityTap& tap, walkTrace& trace, fileReport& report)
{
    if (report.kind == imageKind::sectioned) {
        if (!tap.walked) {
            trace.sections.clear();
            if (!rewoundToStart(file))
                return;
            trace.result = walkSectionFile(file, recordSection, &trace);
        } else {
            trace.result = tap.walk;
        }
        report.walk = std::move(trace);
    } else if (report.kind == imageKind::fixedHeader) {
        if (tap.summed) {
            report.wordSum = tap.wordSum;
            return;
        }
        std::uint16_t sum = 0;
        if (rewoundToStart(file) && sumFileWords(file, &sum) == 0)
            report.wordSum = sum;
    }
}

// The digest of the whole file, read from its start.
void digestFile(std::FILE* file, byteDigest& hash, fileReport& report)
{
    if (!rewoundToStart(file)) {
        report.sha256Error = "cannot be positioned";
        return;
    }
    std::vector<unsigned char> buffer(65536);
    std::uint64_t total = 0;
    for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0;) {
        total += got;
        if (total > largestDigestedFile) {
            report.sha256Error = tooLargeToDigest;
            return;
        }
        hash.update(buffer.data(), got);
    }
    if (std::ferror(file) != 0) {
        report.sha256Error = "read error";
        return;
    }
    report.sha256 = hash.hexDigest();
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

fileReport inspectFile(const std::string& path, const inspectOptions& options)
{
    fileReport report;
    report.path = path;

    const imageFile file(path.c_str());
    walkTrace trace;
    integrityTap tap;
    tap.observer = recordSection;
    tap.context = &trace;
    const describeOutcome outcome =
        describeOpenImage(file, &report.record, options.sections ? &tap : nullptr);
    report.status = outcome.status;
    report.kind = outcome.kind;
    report.failure = outcome.failure;
    if (outcome.failure != describeFailure::none)
        report.error = describeFailureText(outcome);
    if (file.isOpen())
        report.size = file.statedSize();
    if (options.sections && file.get() != nullptr)
        addMissingChecks(file.get(), tap, trace, report);
    if (options.sha256 && file.isOpen()) {
        if (file.statedSize() > largestDigestedFile)
            report.sha256Error = tooLargeToDigest;
        else if (file.get() != nullptr)
            digestFile(file.get(), *options.sha256(), report);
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
