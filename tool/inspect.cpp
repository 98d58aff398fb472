#include "inspect.h"

#include "image_file.h"

namespace fwdesc::tool {

namespace {

walkTrace traceWalk(std::FILE* file)
{
    walkTrace trace;
    std::rewind(file);
    trace.result = walkSectionFile(
        file,
        [](const sectionReport& report, void* context) {
            static_cast<walkTrace*>(context)->sections.push_back(report);
        },
        &trace);
    return trace;
}

void addChecks(std::FILE* file, fileReport& report)
{
    if (report.kind == imageKind::sectioned) {
        report.walk = traceWalk(file);
    } else if (report.kind == imageKind::fixedHeader) {
        std::rewind(file);
        std::uint16_t sum = 0;
        if (sumFileWords(file, &sum) == 0)
            report.wordSum = sum;
    }
}

} // namespace

fileReport inspectFile(const std::string& path, const inspectOptions& options)
{
    fileReport report;
    report.path = path;

    const imageFile file(path.c_str());
    const describeOutcome outcome = describeOpenImage(file, &report.record);
    report.status = outcome.status;
    report.kind = outcome.kind;
    if (outcome.failure != describeFailure::none)
        report.error = describeFailureText(outcome);
    if (file.isOpen())
        report.fileSize = file.statedSize();
    if (options.sections && file.get() != nullptr)
        addChecks(file.get(), report);
    return report;
}

} // namespace fwdesc::tool
