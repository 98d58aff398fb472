// The one renderer of a described file's facts as data: the JSON object
// of `fwdesc describe --json` (one line a file, the schema in
// tool/describe-line.schema.json), and the CSV row made from the same
// object. The tool's --json, the Python module's Description.to_dict(),
// the census's .jsonl and .csv and the report's data all come from here.
#ifndef FWDESC_DESCRIBING_JSON_LINE_H
#define FWDESC_DESCRIBING_JSON_LINE_H

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "describing/inspect_file.h"

namespace fwdesc::describing {

// A path for JSON: its text when its bytes are valid UTF-8; otherwise the
// text with U+FFFD for each byte that is not part of a valid sequence, and
// `bytesHex` set to every byte of the path in hex, to reopen it exactly.
struct jsonPathText {
    std::string text;
    std::string bytesHex; // empty when the text is the path
};
jsonPathText jsonPath(const std::string& path);

// The bytes that `pathBytes` hex stands for; false when it is not hex.
bool decodeHexBytes(const std::string& hex, std::string* bytes);

// Every key a line may hold, in the order a line holds them. A key is
// left out, never null, when it does not apply: pathBytes (a path that is
// valid UTF-8), size (a file that was not opened), productCodeText (a code
// without four printable letters), sha256 and sha256Error (unless a digest
// was asked for: the one or the other), error (a file that was described),
// and the checks (sections, stop, wordSum, or wordSumRefused where the sum
// was not taken) unless asked for and made.
extern const std::vector<std::string> lineKeys;

// One file's line (without the line end), appended to `out`; with
// `withSections` its checks too. UTF-8, members in lineKeys' order, no
// spaces, and the escapes JSON needs and no others: the bytes
// nlohmann::ordered_json's dump() writes for the same object. Written
// straight into the caller's buffer, since a walk renders one a file.
void appendJsonLine(std::string& out, const fileReport& report, bool withSections);

// Appends `text` as a JSON string, as the object's dump writes one: the
// quote, the backslash and the control characters escaped (\b \t \n \f \r
// by name, the others as \u00XX), everything else as it is. A byte that is
// not part of a valid UTF-8 sequence becomes U+FFFD, so that the text stays
// UTF-8 whatever it is given.
void appendJsonString(std::string& out, const std::string& text);

// The deepest nesting of arrays and objects a line read back may have.
// The lines written nest 3 deep (the line, its sections, a section); a
// value nested deeper is refused before it is parsed, since what is done
// with a parsed value (its dump, a comparison) goes down one call a level.
constexpr std::size_t maxJsonDepth = 64;

// A line of JSON that cannot be read back; what() says why: "text after a
// NUL", "nested deeper than 64 levels", or "not JSON: " and the parser's
// message (which quotes the line, cut as quotedInput cuts it).
struct jsonLineError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads a line of JSON (without its line end): one value, nested at most
// maxJsonDepth deep. Every reader of recorded lines (manifests, a census's
// lines) parses through this. Throws jsonLineError.
nlohmann::ordered_json parseJsonLine(const std::string& text);

// The same line as an object, read back from its text.
nlohmann::ordered_json jsonObject(const fileReport& report, bool withSections);

// The object as one line of text (without the line end): UTF-8, with the
// escapes JSON needs and no others.
std::string jsonLine(const nlohmann::ordered_json& object);
std::string jsonLine(const fileReport& report, bool withSections);

// The CSV columns: the line's keys without the digest and the checks. A row holds each
// key's value: a text as it is, a number in decimal, the verdict as its
// label ("wrong product, corrupt"), and an empty field for a key the
// line leaves out. A text that begins with =, +, -, @, a tab or CR (the
// texts come from the image's own header, and from its path) is given a
// leading single quote, so that a spreadsheet shows it as text and never
// takes it for a formula; numbers (status, size, the record's words) are
// not texts and stay as they are. Fields are quoted as RFC 4180 has it (a
// comma, a quote, CR or LF inside); every row, the header too, ends with
// CRLF.
extern const std::vector<std::string> csvColumns;
// One column's field of the row, before quoting (a text with its leading
// quote when it needs one).
std::string csvField(const nlohmann::ordered_json& object, const std::string& key);
std::string csvHeader();
std::string csvRow(const nlohmann::ordered_json& object);
std::string csvRow(const fileReport& report);

} // namespace fwdesc::describing

#endif
