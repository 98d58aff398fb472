/*
 * Checks that one parsed JSON line has the form of a described file's record, and words the first
 * departure found as the fault. A table gives each key the line may hold a rule, which judges that
 * key's value alone and returns an empty text when it holds. The entry point runs in stages: the
 * line's shape and keys first, then each value through its rule, then the agreement of status,
 * verdict and error. Later stages read values without testing them again, so the order of the
 * stages matters.
 */
#include "describing/line_schema.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "describing/facts.h"
#include "describing/input_lines.h"

namespace fwdesc::describing {

namespace {

using json = nlohmann::ordered_json;

// As a bound this refuses no 64-bit value, so isCount then tests only that the number is a whole
// one and not negative.
constexpr std::uint64_t anySize = UINT64_MAX;
constexpr std::uint64_t maxWord = 0xFFFFFFFF;
constexpr std::uint64_t maxHalfWord = 0xFFFF;

// isOneOf compares whole strings, case included. The two names verdictIs is called with, "ok" and
// "cannot be read", must stay in this list, or no line with status 0 or -1 could pass.
const char* const verdictNameList[] = {"ok", "bad format", "wrong product", "corrupt", "cannot be read"};
const char* const kindNameList[] = {"named", "sectioned", "fixed-header", "none"};

// An integer from 0 to `high`. The parser keeps a number written as an
// integer as one (signed or not, as it fits), anything else as a fraction.
bool isCount(const json& value, std::uint64_t high)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() <= high;
    // Reached by signed values only, as the unsigned ones returned above. The sign is tested
    // before the cast: -1 cast to unsigned would be 18446744073709551615 and pass as an offset.
    if (value.is_number_integer())
        return value.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(value.get<std::int64_t>()) <= high;
    // Fractions end here, and so does 1.0, which the parser keeps as a floating-point number.
    return false;
}

// -1, or an OR of the status bits.
bool isStatus(const json& value)
{
    // Unsigned values are kept out because 18446744073709551615 read as a signed 64-bit number
    // would become -1 and pass for the failed status.
    if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() == fwStatusFailed)
        return true;
    std::uint64_t bits = 0;
    for (int bit : statusBits)
        bits |= static_cast<std::uint64_t>(bit);
    // The bound alone is not enough. With bits 1, 2 and 8 the mask is 11: 3 passes, while 4 is
    // below 11 but has a bit outside the mask and is refused. isCount comes first, so the unsigned
    // read never meets a negative number or a text.
    return isCount(value, bits) && (value.get<std::uint64_t>() & ~bits) == 0;
}

bool isText(const json& value)
{
    return value.is_string();
}

bool isNonEmptyText(const json& value)
{
    return value.is_string() && !value.get_ref<const std::string&>().empty();
}

template <std::size_t N>
bool isOneOf(const json& value, const char* const (&names)[N])
{
    // The type test must come first: get_ref throws on a value that is not a string.
    return value.is_string() && std::find(std::begin(names), std::end(names), value.get_ref<const std::string&>()) !=
                                    std::end(names);
}

bool isUpperHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// True for an empty text too, so callers test the length themselves.
bool isLowerHex(const std::string& text)
{
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A record text as the tool shows it: printable ASCII but the backslash,
// a doubled backslash, and \xHH (upper-case digits) for any other byte.
bool isEscapedText(const json& value)
{
    if (!value.is_string())
        return false;
    const std::string& text = value.get_ref<const std::string&>();
    // Each accepted escape moves i to its last character and the loop's own step passes it. For
    // the four characters \x0A at 0, i becomes 3 and then 4. An empty text passes.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c != '\\') {
            if (c < 0x20 || c > 0x7E)
                return false;
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '\\') {
            // The pair is consumed together, so that its second backslash is not taken for the
            // start of another escape.
            i += 1;
        } else if (i + 3 < text.size() && text[i + 1] == 'x' && isUpperHexDigit(text[i + 2]) &&
                   isUpperHexDigit(text[i + 3])) {
            i += 3;
        } else {
            return false;
        }
    }
    return true;
}

std::string quotedKey(const std::string& key)
{
    // The key comes from the line under test, so it goes through quotedInput before it enters a
    // message.
    return "\"" + quotedInput(key) + "\"";
}

std::string sectionFault(const json& section)
{
    static const char* const keys[] = {"offset", "type", "typeName", "length", "version", "storedChecksum",
                                       "verdict", "computedChecksum"};
    if (!section.is_object())
        return "is not an object";
    for (const auto& item : section.items())
        if (std::find(std::begin(keys), std::end(keys), item.key()) == std::end(keys))
            return "has an unknown key " + quotedKey(item.key());
    // All eight keys are required, even computedChecksum, which holds null when no checksum was
    // computed. This must precede the reads below: operator[] on a const object has no defined
    // result for a key that is absent.
    for (const char* key : keys)
        if (!section.contains(key))
            return std::string("has no \"") + key + "\"";
    if (!isCount(section["offset"], anySize))
        return "has an \"offset\" that is not an integer from 0";
    for (const char* key : {"type", "length", "version", "storedChecksum"})
        if (!isCount(section[key], maxWord))
            return std::string("has a \"") + key + "\" that is not an integer from 0 to 4294967295";
    const json& computed = section["computedChecksum"];
    if (!computed.is_null() && !isCount(computed, maxWord))
        return "has a \"computedChecksum\" that is not null or an integer from 0 to 4294967295";
    for (const char* key : {"typeName", "verdict"})
        if (!isText(section[key]))
            return std::string("has a \"") + key + "\" that is not a text";
    return "";
}

std::string sectionsFault(const json& value)
{
    if (!value.is_array())
        return "is not a list";
    for (std::size_t i = 0; i < value.size(); ++i) {
        const std::string fault = sectionFault(value[i]);
        // Entries are counted from 1 in the message: a fault in value[0] reads "entry 1 has no
        // ...". An empty list has no fault.
        if (!fault.empty())
            return "entry " + std::to_string(i + 1) + " " + fault;
    }
    return "";
}

std::string stopFault(const json& value)
{
    if (!value.is_object())
        return "is not an object";
    for (const auto& item : value.items())
        if (item.key() != "offset" && item.key() != "reason")
            return "has an unknown key " + quotedKey(item.key());
    // The contains test guards the read after it, so a missing key and a wrong value share one
    // message.
    if (!value.contains("offset") || !isCount(value["offset"], anySize))
        return "has no \"offset\" integer from 0";
    if (!value.contains("reason") || !isText(value["reason"]))
        return "has no \"reason\" text";
    return "";
}

std::string verdictFault(const json& value)
{
    if (!value.is_array() || value.empty())
        return "is not a list of one verdict name or more";
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (!isOneOf(value[i], verdictNameList))
            return "holds what is not a verdict name";
        // Compares with the entries already accepted. As those are distinct names out of five, the
        // loops end by the sixth entry, however long the list is.
        for (std::size_t j = 0; j < i; ++j)
            if (value[j] == value[i])
                return "names a verdict twice";
    }
    return "";
}

// Turns a yes-or-no test into a rule's answer, where an empty text means no fault.
std::string expect(bool holds, const char* why)
{
    return holds ? std::string() : std::string(why);
}

// A key of the line: whether every line holds it, and why its value is not
// what the schema allows (said after the key's name; empty when it is).
struct keyRule {
    const char* key;
    bool required;
    // A plain function pointer, so a lambda in the table cannot capture; it may use only its
    // argument and names of namespace scope. It must accept a value of any JSON type.
    std::string (*fault)(const json& value);
};

const char* const notAWord = "is not an integer from 0 to 4294967295";
const char* const notARecordText = "is not a record text as the tool escapes it (printable ASCII, \\\\, \\xHH)";

// Every key a line may hold, in the line's order.
const keyRule keyRules[] = {
    {"path", true, [](const json& v) { return expect(isNonEmptyText(v), "is not a text that is not empty"); }},
    {"pathBytes", false,
     [](const json& v) {
         // Two digits make one byte, hence the even length. Empty text is refused: a path without
         // such bytes leaves the key out.
         return expect(isNonEmptyText(v) && v.get_ref<const std::string&>().size() % 2 == 0 &&
                           isLowerHex(v.get_ref<const std::string&>()),
                       "is not bytes in lower-case hex");
     }},
    {"status", true, [](const json& v) { return expect(isStatus(v), "is not -1 or an OR of 1, 2 and 8"); }},
    {"verdict", true, verdictFault},
    {"kind", true,
     [](const json& v) { return expect(isOneOf(v, kindNameList), "is not named, sectioned, fixed-header or none"); }},
    {"size", false, [](const json& v) { return expect(isCount(v, anySize), "is not an integer from 0"); }},
    {"imageType", true, [](const json& v) { return expect(isCount(v, maxWord), notAWord); }},
    {"productCode", true, [](const json& v) { return expect(isCount(v, maxWord), notAWord); }},
    {"productCodeText", false,
     [](const json& v) {
         // A byte from 0x80 up is refused whether char is signed (it is then below 0x20) or
         // unsigned (above 0x7E).
         const auto printable = [](char c) { return c >= 0x20 && c <= 0x7E; };
         return expect(v.is_string() && v.get_ref<const std::string&>().size() == 4 &&
                           std::all_of(v.get_ref<const std::string&>().begin(), v.get_ref<const std::string&>().end(),
                                       printable),
                       "is not four printable letters");
     }},
    {"imageChecksum", true, [](const json& v) { return expect(isCount(v, maxWord), notAWord); }},
    {"versionShort", true, [](const json& v) { return expect(isEscapedText(v), notARecordText); }},
    {"versionLong", true, [](const json& v) { return expect(isEscapedText(v), notARecordText); }},
    {"vendor", true, [](const json& v) { return expect(isEscapedText(v), notARecordText); }},
    {"product", true, [](const json& v) { return expect(isEscapedText(v), notARecordText); }},
    {"description", true, [](const json& v) { return expect(isEscapedText(v), notARecordText); }},
    {"sha256", false,
     [](const json& v) {
         return expect(v.is_string() && v.get_ref<const std::string&>().size() == 64 &&
                           isLowerHex(v.get_ref<const std::string&>()),
                       "is not 64 lower-case hex digits");
     }},
    {"sha256Error", false, [](const json& v) { return expect(isNonEmptyText(v), "is not a text that is not empty"); }},
    {"error", false, [](const json& v) { return expect(isNonEmptyText(v), "is not a text that is not empty"); }},
    {"sections", false, sectionsFault},
    {"stop", false, stopFault},
    {"wordSum", false,
     [](const json& v) { return expect(isCount(v, maxHalfWord), "is not an integer from 0 to 65535"); }},
    {"wordSumRefused", false, [](const json& v) { return expect(isText(v), "is not a text"); }},
};

// Null means the line may not hold that key.
const keyRule* ruleOf(const std::string& key)
{
    for (const keyRule& rule : keyRules)
        if (key == rule.key)
            return &rule;
    return nullptr;
}

// Needs a line whose verdict is present and has passed verdictFault, so that it is a list and its
// first entry can be read.
bool verdictIs(const json& line, const char* name)
{
    const json& verdict = line["verdict"];
    return verdict.size() == 1 && verdict[0] == name;
}

} // namespace

// Returns the first fault found, or an empty text for a line that conforms. Unknown keys are
// refused before values are judged, which is why ruleOf's result is used without a null test
// further down. Required keys are established before status and verdict are read by name.
std::string lineSchemaFault(const json& line)
{
    if (!line.is_object())
        return "not a JSON object";
    for (const auto& item : line.items())
        if (ruleOf(item.key()) == nullptr)
            return "an unknown key " + quotedKey(item.key());
    for (const keyRule& rule : keyRules)
        if (rule.required && !line.contains(rule.key))
            return std::string("no \"") + rule.key + "\"";
    for (const auto& item : line.items()) {
        const std::string fault = ruleOf(item.key())->fault(item.value());
        if (!fault.empty())
            return "\"" + item.key() + "\" " + fault;
    }
    // What the status says of the rest.
    const bool failed = line["status"] == fwStatusFailed;
    // Together with the test of error below, this makes the key present exactly when the status is
    // -1.
    if (failed && !line.contains("error"))
        return "status -1 without an \"error\"";
    if (failed && !verdictIs(line, "cannot be read"))
        return "status -1 with a verdict other than [\"cannot be read\"]";
    if (!failed && line.contains("error"))
        return "an \"error\" with a status other than -1";
    if (line["status"] == fwStatusOk && !verdictIs(line, "ok"))
        return "status 0 with a verdict other than [\"ok\"]";
    return "";
}

} // namespace fwdesc::describing
