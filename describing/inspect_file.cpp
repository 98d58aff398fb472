#include "describing/inspect_file.h"

#include "image_file.h"
#include "readers/readers.h"

namespace fwdesc::describing {

namespace {

void recordSection(const sectionReport& report, void* context)
{
    static_cast<walkTrace*>(context)->sections.push_back(report);
}

} // namespace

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
    const describeOutcome outcome =
        describeOpenImage(file, &report.record, options.sections ? &tap : nullptr);
    report.status = outcome.status;
    report.kind = outcome.kind;
    if (outcome.failure != describeFailure::none)
        report.error = describeFailureText(outcome);
    if (file.isOpen())
        report.size = file.statedSize();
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
