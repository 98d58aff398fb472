// How bytes from a record or a path are shown as text: printable ASCII
// stays as it is, a backslash doubles, and every other byte becomes \xHH,
// so the result is always plain ASCII. Every front end shows the record's
// texts this way, and the paths in its messages (pathText: on Windows, a
// path without such bytes as it is).
#ifndef FWDESC_DESCRIBING_ESCAPE_TEXT_H
#define FWDESC_DESCRIBING_ESCAPE_TEXT_H

#include <cstddef>
#include <cstdio>
#include <string>

namespace fwdesc::describing {

inline std::string escapeBytes(const char* bytes, std::size_t length)
{
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    return out;
}

inline std::string escapeBytes(const std::string& bytes)
{
    return escapeBytes(bytes.data(), bytes.size());
}

// A path as the tool's text and messages show it. On Linux it is escaped
// as any text. On Windows, where every path holds backslashes, a path of
// printable ASCII alone that does not begin with a quote is shown as
// given, so that it can be pasted back; any other is shown escaped, whole,
// between single quotes ('C:\\Users\\caf\xE9.bin'): no path shown as given
// begins with one.
inline std::string pathText(const std::string& path)
{
#ifdef _WIN32
    bool asGiven = path.empty() || path[0] != '\'';
    for (const char c : path)
        asGiven = asGiven && static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
    if (asGiven)
        return path;
    return "'" + escapeBytes(path) + "'";
#else
    return escapeBytes(path);
#endif
}

// A record text field, read up to its NUL or its width, escaped.
template <std::size_t N>
std::string fieldText(const char (&field)[N])
{
    std::size_t length = 0;
    while (length < N && field[length] != '\0')
        ++length;
    return escapeBytes(field, length);
}

} // namespace fwdesc::describing

#endif
