#include "report_page.h"

#include <utility>

#include "report_assets.h"

namespace fwdesc::tool {

namespace {

// Valid JSON text holds these only inside strings, where a \u escape
// means the same character.
void appendScriptSafe(std::string& out, const std::string& json)
{
    const std::size_t size = json.size();
    std::size_t done = 0;
    for (std::size_t i = json.find_first_of("<>&\xE2"); i != std::string::npos;
         i = json.find_first_of("<>&\xE2", i + 1)) {
        const char* escape = nullptr;
        std::size_t length = 1;
        switch (json[i]) {
        case '<': escape = "\\u003c"; break;
        case '>': escape = "\\u003e"; break;
        case '&': escape = "\\u0026"; break;
        default:
            // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
            if (i + 2 < size && json[i + 1] == '\x80' && (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
                escape = json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                length = 3;
            }
        }
        if (escape == nullptr)
            continue;
        out.append(json, done, i - done);
        out += escape;
        done = i + length;
        i += length - 1;
    }
    out.append(json, done, std::string::npos);
}

} // namespace

std::string scriptSafeJson(const nlohmann::ordered_json& value)
{
    // ensure_ascii writes every character past U+007F as \uXXXX, U+2028
    // and U+2029 (line ends to older script parsers) among them. The three
    // markup characters can occur only inside strings, where \u escapes
    // mean the same.
    return scriptSafeJson(value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace));
}

std::string scriptSafeJson(const std::string& jsonText)
{
    std::string out;
    out.reserve(jsonText.size() + 16);
    appendScriptSafe(out, jsonText);
    return out;
}

reportPageWriter::reportPageWriter(sinkFunction sink, const reportMeta& meta) : sink_(std::move(sink))
{
    sink_(reinterpret_cast<const char*>(reportPageHead), reportPageHeadSize);
    data_ = std::make_unique<reportDataWriter>(sink_, meta);
}

void reportPageWriter::addRow(const std::string& packedRow)
{
    data_->addRow(packedRow);
}

void reportPageWriter::finish(const describing::summary& counts)
{
    data_->finish(counts);
    sink_(reinterpret_cast<const char*>(reportPageTail), reportPageTailSize);
}

std::string reportPage(const std::vector<nlohmann::ordered_json>& lines, const reportMeta& meta)
{
    std::string page;
    reportPageWriter writer([&page](const char* data, std::size_t size) { page.append(data, size); }, meta);
    describing::summary counts;
    for (const auto& line : lines) {
        writer.addRow(packedReportRow(line));
        counts.add(line);
    }
    writer.finish(counts);
    return page;
}

} // namespace fwdesc::tool
