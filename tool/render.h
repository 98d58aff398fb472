// How a file's description is shown: a block of text for people, one JSON
// object per line for scripts.
#ifndef FWDESC_TOOL_RENDER_H
#define FWDESC_TOOL_RENDER_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "escape_text.h"
#include "inspect.h"

namespace fwdesc::tool {

// "ok", each status bit by name, or "cannot be read".
std::vector<std::string> verdictNames(int status);

// The four letters of the product code when they are all printable.
std::string productCodeLetters(const fileReport& report);

// The short version: a text, or for sectioned images the version word.
std::string shortVersionText(const fileReport& report);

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

// A block of lines: the path, then one labelled field a line.
std::string renderText(const fileReport& report, bool withSections);
// One line, as `file` writes: `PATH: KIND; VERDICT; product CODE (TEXT);
// version SHORT` (when there is one), or `PATH: [KIND; ]cannot be read: WHY`.
std::string renderLine(const fileReport& report);
nlohmann::ordered_json renderJsonObject(const fileReport& report, bool withSections);
std::string renderJson(const fileReport& report, bool withSections);

} // namespace fwdesc::tool

#endif
