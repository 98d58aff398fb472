// How bytes from a record or a path are shown as text: printable ASCII
// stays as it is, a backslash doubles, and every other byte becomes \xHH,
// so the result is always plain ASCII. Every front end shows the record's
// texts and the paths in its messages this way.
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
