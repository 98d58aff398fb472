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
    for (std::size_t i = 0; i < size; ++i) {
        const char c = json[i];
        switch (c) {
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        case '\xE2':
            // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
            if (i + 2 < size && json[i + 1] == '\x80' && (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
                out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                i += 2;
                break;
            }
            out += c;
            break;
        default: out += c;
        }
    }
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

reportPageWriter::reportPageWriter(sinkFunction sink, const reportInfo& info) : sink_(std::move(sink))
{
    sink_(reinterpret_cast<const char*>(reportPageHead), reportPageHeadSize);
    const nlohmann::ordered_json meta = {{"tool", info.tool}, {"generated", info.generated}};
    const std::string start = "{\"meta\":" + scriptSafeJson(meta) + ",\"files\":[\n";
    sink_(start.data(), start.size());
}

void reportPageWriter::addFile(const std::string& scriptSafeFileJson)
{
    if (files_++ != 0)
        sink_(",\n", 2);
    sink_(scriptSafeFileJson.data(), scriptSafeFileJson.size());
}

void reportPageWriter::finish(const nlohmann::ordered_json& summary)
{
    const std::string end = "],\"summary\":" + scriptSafeJson(summary) + "}";
    sink_(end.data(), end.size());
    sink_(reinterpret_cast<const char*>(reportPageTail), reportPageTailSize);
}

std::string reportPage(const std::vector<nlohmann::ordered_json>& files, const reportInfo& info,
                       const nlohmann::ordered_json& summary)
{
    std::string page;
    reportPageWriter writer([&page](const char* data, std::size_t size) { page.append(data, size); }, info);
    for (const auto& file : files)
        writer.addFile(scriptSafeJson(file));
    writer.finish(summary);
    return page;
}

} // namespace fwdesc::tool
