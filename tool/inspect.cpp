/*
 * Describes one image in a single opening of the file, with further passes over it when sections
 * or a digest are asked for. inspectFile lets the library's readers judge the file while a tap
 * records the section walk or word sum they make on the way. addMissingChecks then keeps what the
 * tap caught or makes that pass itself, and hashFile reads the bytes last. The passes share one
 * stream and its position, so each starts by going back to the beginning.
 */
#include "inspect.h"

#include <vector>

#include "image_file.h"
#include "sha256.h"

namespace fwdesc::tool {

namespace {

void recordSection(const sectionReport& report, void* context)
{
    // `context` must point to a walkTrace: both the tap and walkSectionFile are given one.
    static_cast<walkTrace*>(context)->sections.push_back(report);
}

// The checks the readers did not run while judging the file (a sectioned
// image too short for its header, a fixed header that failed its magic or
// product test before the sum), run on their own from the start.
void addMissingChecks(std::FILE* file, const integrityTap& tap, walkTrace& trace, fileReport& report)
{
    if (report.kind == imageKind::sectioned) {
        if (!tap.walked) {
            // A walk that did not count as made may have left sections behind; without clearing,
            // the new walk would list them twice.
            trace.sections.clear();
            // On failure report.walk stays empty, so no half-made trace is shown.
            if (std::fseek(file, 0, SEEK_SET) != 0)
                return;
            std::clearerr(file);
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
        if (std::fseek(file, 0, SEEK_SET) != 0)
            return;
        std::clearerr(file);
        std::uint16_t sum = 0;
        // The sum is kept only when the whole pass succeeded; otherwise wordSum stays empty.
        if (sumFileWords(file, &sum) == 0)
            report.wordSum = sum;
    }
}

// The digest of the whole file, read from its start.
void hashFile(std::FILE* file, fileReport& report)
{
    if (std::fseek(file, 0, SEEK_SET) != 0) {
        report.sha256Error = "cannot be positioned";
        return;
    }
    // An error left by an earlier pass would otherwise make the ferror test after the loop fail
    // this one.
    std::clearerr(file);
    sha256Hash hash;
    std::vector<unsigned char> buffer(65536);
    std::uint64_t total = 0;
    // fread gives 0 both at the end and on an error, so ferror decides afterwards. A file of
    // 100000 bytes comes as 65536, 34464 and then 0.
    for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0;) {
        total += got;
        // Counts what is really read, since the file can grow past the size it stated when opened.
        if (total > largestHashedFile) {
            report.sha256Error = tooLargeToHash;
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
    // These four failures are findings about a file that was read; any other reason, including one
    // added later, counts as unreadable.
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
    // The tap points into `trace`, so `trace` must live as long as the readers use it.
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
        report.fileSize = file.statedSize();
    if (options.sections && file.get() != nullptr)
        addMissingChecks(file.get(), tap, trace, report);
    if (options.sha256 && file.isOpen()) {
        if (file.statedSize() > largestHashedFile)
            report.sha256Error = tooLargeToHash;
        else if (file.get() != nullptr)
            hashFile(file.get(), report);
    }
    return report;
}

} // namespace fwdesc::tool
