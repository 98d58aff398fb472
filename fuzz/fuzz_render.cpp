// Fuzzes the tool's output: any record, of any kind and status, renders as
// plain-ASCII text and as one line of JSON that reads back with the same
// values (the path as UTF-8 text, or with its exact bytes in pathBytes;
// every other field plain ASCII) and is a describe line as the published
// schema has it, and texts never run past their fields.
#include <cstring>
#include <nlohmann/json.hpp>

#include "fuzz_target.h"
#include "describing/escape_text.h"
#include "describing/json_line.h"
#include "describing/line_schema.h"
#include "render.h"

namespace {

using namespace fwdesc;

bool plainAscii(const std::string& text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\n')
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < sizeof(fwHdr) + 2)
        return 0;
    describing::fileReport report;
    std::memcpy(&report.record, data, sizeof(fwHdr));
    static const int statuses[] = {-1, 0, 1, 2, 3, 8, 10};
    report.status = statuses[data[sizeof(fwHdr)] % 7];
    report.kind = static_cast<imageKind>(data[sizeof(fwHdr) + 1] % 4);
    report.path.assign(reinterpret_cast<const char*>(data + sizeof(fwHdr) + 2),
                       size - sizeof(fwHdr) - 2);
    if (report.status == fwStatusFailed)
        report.error = "too short";

    const std::string json = describing::jsonLine(report, true);
    FUZZ_CHECK(json.find('\n') == std::string::npos);
    nlohmann::json parsed = nlohmann::json::parse(json);
    // The line is written as the JSON library writes the same object.
    FUZZ_CHECK(nlohmann::ordered_json::parse(json).dump() == json);
    if (parsed.contains("pathBytes")) {
        std::string pathBytes;
        FUZZ_CHECK(describing::decodeHexBytes(parsed["pathBytes"], &pathBytes));
        FUZZ_CHECK(pathBytes == report.path);
        FUZZ_CHECK(parsed["path"].get<std::string>().find("\xEF\xBF\xBD") != std::string::npos);
    } else {
        FUZZ_CHECK(parsed["path"] == report.path);
    }
    nlohmann::json withoutPath = parsed;
    withoutPath.erase("path");
    FUZZ_CHECK(plainAscii(withoutPath.dump()));
    FUZZ_CHECK(parsed["status"] == report.status);
    FUZZ_CHECK(parsed["productCode"] == report.record.productCode);
    FUZZ_CHECK(parsed["vendor"] == describing::fieldText(report.record.vendor));
    // What report --from takes back (a path is never empty).
    if (!report.path.empty())
        FUZZ_CHECK(describing::lineSchemaFault(nlohmann::ordered_json::parse(json)).empty());
    // Escaped texts stay within four characters a byte of their field.
    FUZZ_CHECK(parsed["product"].get<std::string>().size() <= 4 * sizeof report.record.product);

    const std::string text = tool::renderText(report, true);
    for (char c : text)
        FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
    // One line a file: plain ASCII, and one line whatever the texts hold.
    const std::string line = tool::renderLine(report);
    for (char c : line)
        FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
    FUZZ_CHECK(line.find('\n') == line.size() - 1);
    return 0;
}
