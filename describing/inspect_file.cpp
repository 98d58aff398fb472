#include "describing/inspect_file.h"

#include <cstdio>

#include "image_file.h"
#include "readers/readers.h"

namespace fwdesc::describing {

namespace {

void recordSection(const sectionReport& report, void* context)
{
    static_cast<walkTrace*>(context)->sections.push_back(report);
}

// The checks the readers did not run while judging the file (a sectioned
// image too short for its first header, a fixed header that failed its
// magic or product test before the sum), run on their own from the start
// (rewound as the readers rewind).
void addMissingChecks(std::FILE* file, const integrityTap& tap, walkTrace& trace, fileReport& report)
{
    if (report.kind == imageKind::sectioned) {
        if (!tap.walked) {
            trace.sections.clear();
            if (!rewindStream(file))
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
        if (rewindStream(file) && sumFileWords(file, &sum) == 0)
            report.wordSum = sum;
    }
}

} // namespace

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
    if (outcome.failure != describeFailure::none)
        report.error = describeFailureText(outcome);
    if (file.isOpen())
        report.size = file.statedSize();
    if (options.sections && file.get() != nullptr)
        addMissingChecks(file.get(), tap, trace, report);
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
