#include "describing/json_line.h"

#include <charconv>
#include <string_view>

#include "describing/escape_text.h"
#include "describing/facts.h"
#include "describing/input_lines.h"

namespace fwdesc::describing {

namespace {

// The length of the valid UTF-8 sequence at `at`, or 0 when it is not one
// (a stray continuation byte, a cut sequence, an overlong form, a
// surrogate or a value past U+10FFFF).
std::size_t utf8SequenceLength(const std::string& text, std::size_t at)
{
    // The cast matters where char is signed: a byte such as 0xC3 would otherwise compare as
    // negative. `at` must be below the text's size, since the lead is read unchecked.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    std::size_t length;
    // Bounds for the second byte only; four leads narrow them. The surrogate ED A0 80, for
    // example, sets `high` to 0x9F, and A0 falls outside it.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // overlong below
        if (lead == 0xED)
            high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F; // past U+10FFFF
    } else {
        // Stray continuation bytes land here, and so do C0 and C1, which could only begin overlong
        // forms.
        return 0;
    }
    // Has to come before the continuation bytes are read: a sequence cut off by the text's end
    // would be read past it.
    if (at + length > text.size())
        return 0;
    if (byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
            return 0;
    return length;
}

template <typename Integer>
void appendJsonNumber(std::string& out, Integer value)
{
    // Room for any 64-bit value: the longest, sign included, takes 20 characters. to_chars writes
    // no terminating zero, so `end.ptr` marks where the digits stop.
    char text[24];
    const std::to_chars_result end = std::to_chars(text, text + sizeof text, value);
    out.append(text, end.ptr);
}

// Writes one object's members in order, without spaces: `{"a":1,"b":2}`.
class jsonObjectWriter {
public:
    // The brace is written on construction, but the closing one only by end(): a writer dropped
    // without that call leaves the object open.
    explicit jsonObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    jsonObjectWriter(const jsonObjectWriter&) = delete;
    jsonObjectWriter& operator=(const jsonObjectWriter&) = delete;

    // The key's text is one of the line's own names: nothing in it needs
    // escaping.
    std::string& key(const char* name)
    {
        out_ += empty_ ? "\"" : ",\"";
        empty_ = false;
        out_ += name;
        out_ += "\":";
        return out_;
    }
    void text(const char* name, const std::string& value) { appendJsonString(key(name), value); }
    template <typename Integer>
    void number(const char* name, Integer value)
    {
        appendJsonNumber(key(name), value);
    }
    void end() { out_ += '}'; }

private:
    // The caller's buffer, not a copy. A nested object is a second writer on the same string, so
    // it must be ended before the outer one writes its next key.
    std::string& out_;
    bool empty_ = true;
};

void appendSections(std::string& out, const walkTrace& walk)
{
    out += '[';
    for (std::size_t i = 0; i < walk.sections.size(); ++i) {
        const sectionReport& s = walk.sections[i];
        if (i != 0)
            out += ',';
        jsonObjectWriter entry(out);
        entry.number("offset", s.offset);
        entry.number("type", s.type);
        entry.text("typeName", sectionTypeName(s.type));
        entry.number("length", s.length);
        entry.number("version", s.version);
        entry.number("storedChecksum", s.storedChecksum);
        entry.text("verdict", sectionVerdictText(s));
        // Unlike the line's own keys, this one stays when it does not apply, with null as its
        // value, so every section entry has the same members.
        if (s.checksumComputed)
            entry.number("computedChecksum", s.computedChecksum);
        else
            entry.key("computedChecksum") += "null";
        entry.end();
    }
    out += ']';
}

// A field as RFC 4180 has it: quoted, its quotes doubled, when it holds a
// comma, a quote, CR or LF.
void appendCsvField(std::string& out, const std::string& field)
{
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
        out += field;
        return;
    }
    // For example, the field a"b comes out as "a""b".
    out += '"';
    for (char c : field) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

// A text cell as a spreadsheet cannot take it for a formula: one that
// begins with =, +, -, @, a tab or CR gets a leading quote. Numbers are
// never texts, so that status -1 stays -1.
std::string csvText(const std::string& text)
{
    if (!text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos)
        return "'" + text;
    return text;
}

} // namespace

void appendJsonString(std::string& out, const std::string& text)
{
    static const char digits[] = "0123456789abcdef";
    const auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; };
    out += '"';
    for (std::size_t at = 0; at < text.size();) {
        // A run of bytes that stay as they are goes in at once.
        std::size_t run = at;
        while (run < text.size() && plain(static_cast<unsigned char>(text[run])))
            ++run;
        if (run != at) {
            out.append(text, at, run - at);
            at = run;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            const std::size_t length = utf8SequenceLength(text, at);
            if (length == 0) {
                // U+FFFD in UTF-8. Only one byte is skipped, so the next is judged afresh as a
                // lead: E2 82 41 gives two replacements and then the letter A, which is not
                // swallowed.
                out += "\xEF\xBF\xBD";
                ++at;
            } else {
                out.append(text, at, length);
                at += length;
            }
            continue;
        }
        ++at;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += digits[c >> 4];
                out += digits[c & 0xF];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

jsonPathText jsonPath(const std::string& path)
{
    jsonPathText out;
    // Kept as a flag, since the text cannot tell: a path that really contains U+FFFD is valid and
    // needs no hex.
    bool valid = true;
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t length = utf8SequenceLength(path, at);
        if (length == 0) {
            out.text += "\xEF\xBF\xBD"; // U+FFFD
            valid = false;
            ++at;
        } else {
            out.text.append(path, at, length);
            at += length;
        }
    }
    if (!valid) {
        static const char digits[] = "0123456789abcdef";
        // The whole path goes into the hex, its valid bytes too: the bytes 61 FF give the text "a"
        // plus U+FFFD, and the hex "61ff".
        for (char c : path) {
            const auto b = static_cast<unsigned char>(c);
            out.bytesHex += digits[b >> 4];
            out.bytesHex += digits[b & 0xF];
        }
    }
    return out;
}

namespace {

// Whether the arrays and objects of `text` nest at most maxJsonDepth deep,
// counting the brackets outside strings, in one pass and without recursion
// (so a line of any depth costs no stack). Text that is no JSON at all is
// left to the parser.
bool withinJsonDepth(const std::string& text)
{
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxJsonDepth)
                return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

} // namespace

nlohmann::ordered_json parseJsonLine(const std::string& text)
{
    // The parser would take a NUL for the end of the text.
    if (text.find('\0') != std::string::npos)
        throw jsonLineError("text after a NUL");
    if (!withinJsonDepth(text))
        throw jsonLineError("nested deeper than " + std::to_string(maxJsonDepth) + " levels");
    try {
        return nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        throw jsonLineError("not JSON: " + quotedInput(e.what()));
    }
}

// Takes digits of either case. Empty input succeeds with no bytes. An odd length leaves `*bytes`
// untouched, while a bad digit leaves in it the pairs decoded before it, so the result counts only
// when this returns true.
bool decodeHexBytes(const std::string& hex, std::string* bytes)
{
    const auto value = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0)
        return false;
    bytes->clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = value(hex[i]);
        const int low = value(hex[i + 1]);
        if (high < 0 || low < 0)
            return false;
        *bytes += static_cast<char>(high * 16 + low);
    }
    return true;
}

const std::vector<std::string> lineKeys = {
    "path", "pathBytes", "status", "verdict", "kind", "size", "imageType", "productCode",
    "productCodeText", "imageChecksum", "versionShort", "versionLong", "vendor", "product",
    "description", "sha256", "sha256Error", "error", "sections", "stop", "wordSum", "wordSumRefused"};

// Built from lineKeys, so it must stay below it in this source: the two are initialised in order
// of definition. A key added there becomes a column too unless it is excluded here.
const std::vector<std::string> csvColumns = [] {
    std::vector<std::string> columns;
    for (const std::string& key : lineKeys)
        if (key != "sha256" && key != "sha256Error" && key != "sections" && key != "stop" && key != "wordSum" &&
            key != "wordSumRefused")
            columns.push_back(key);
    return columns;
}();

void appendJsonLine(std::string& out, const fileReport& r, bool withSections)
{
    const fwHdr& rec = r.record;
    jsonObjectWriter line(out);
    const jsonPathText path = jsonPath(r.path);
    line.text("path", path.text);
    if (!path.bytesHex.empty())
        line.text("pathBytes", path.bytesHex);
    line.number("status", r.status);
    // `verdict` is the line's own buffer, not a separate string, so no other member may be written
    // until the array is closed.
    std::string& verdict = line.key("verdict");
    verdict += '[';
    bool firstName = true;
    for (const std::string& name : verdictNames(r.status)) {
        if (!firstName)
            verdict += ',';
        firstName = false;
        appendJsonString(verdict, name);
    }
    verdict += ']';
    line.text("kind", kindName(r.kind));
    // Tests whether there is a size, not its value: an empty file still gets "size":0.
    if (r.size)
        line.number("size", *r.size);
    line.number("imageType", rec.imageType);
    line.number("productCode", rec.productCode);
    const std::string letters = productCodeLetters(r);
    if (!letters.empty())
        line.text("productCodeText", letters);
    line.number("imageChecksum", rec.imageChecksum);
    line.text("versionShort", shortVersionText(r));
    line.text("versionLong", longVersionText(r));
    line.text("vendor", fieldText(rec.vendor));
    line.text("product", fieldText(rec.product));
    line.text("description", fieldText(rec.description));
    if (!r.sha256.empty())
        line.text("sha256", r.sha256);
    if (!r.sha256Error.empty())
        line.text("sha256Error", r.sha256Error);
    if (!r.error.empty())
        line.text("error", r.error);
    if (withSections && r.walk) {
        appendSections(line.key("sections"), *r.walk);
        // Opens its object right after the key, in the same buffer; it is ended before `line` goes
        // on.
        jsonObjectWriter stop(line.key("stop"));
        stop.number("offset", r.walk->result.offset);
        stop.text("reason", stopReasonText(r.walk->result));
        stop.end();
    }
    if (withSections && r.wordSum)
        line.number("wordSum", *r.wordSum);
    if (withSections && !r.wordSumRefused.empty())
        line.text("wordSumRefused", r.wordSumRefused);
    line.end();
}

// ordered_json keeps the members in the order parsed, where plain json would sort them by key.
nlohmann::ordered_json jsonObject(const fileReport& report, bool withSections)
{
    // Read back from the line, so that the object holds what the line
    // says and nothing else.
    return nlohmann::ordered_json::parse(jsonLine(report, withSections));
}

std::string jsonLine(const nlohmann::ordered_json& object)
{
    // Bytes that are not UTF-8 cannot reach a line: paths go through
    // jsonPath and record texts are escaped to ASCII. Replacing keeps a
    // line whole should an object from elsewhere hold them.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string jsonLine(const fileReport& report, bool withSections)
{
    std::string out;
    appendJsonLine(out, report, withSections);
    return out;
}

std::string csvField(const nlohmann::ordered_json& object, const std::string& key)
{
    if (!object.contains(key))
        return {};
    const nlohmann::ordered_json& value = object[key];
    if (key == "verdict" && object.contains("status") && object["status"].is_number_integer())
        return csvText(verdictLabel(object["status"].get<int>()));
    if (value.is_string())
        return csvText(value.get<std::string>());
    if (value.is_null())
        return {};
    return value.dump();
}

std::string csvHeader()
{
    std::string out;
    for (const std::string& column : csvColumns)
        out += (out.empty() ? "" : ",") + column;
    return out + "\r\n";
}

// Each column gets its field even when the key is absent, so the values stay under their headings.
std::string csvRow(const nlohmann::ordered_json& object)
{
    std::string out;
    for (std::size_t i = 0; i < csvColumns.size(); ++i) {
        if (i != 0)
            out += ',';
        appendCsvField(out, csvField(object, csvColumns[i]));
    }
    return out + "\r\n";
}

// The checks are left out of the object because no column shows them.
std::string csvRow(const fileReport& report)
{
    return csvRow(jsonObject(report, false));
}

} // namespace fwdesc::describing
