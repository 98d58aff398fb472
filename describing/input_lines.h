// Lists of paths and manifests, read as they arrive: one item at a time
// (a line, or the text between NULs), so that what is held never grows
// with the number of items, and each item bounded in length.
#ifndef FWDESC_DESCRIBING_INPUT_LINES_H
#define FWDESC_DESCRIBING_INPUT_LINES_H

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace fwdesc::describing {

// A list or manifest that cannot be read; what() says which and why.
struct inputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A list or manifest that holds what it must not (an item over its
// bound, a line that is no manifest line); what() names the item.
struct malformedInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The longest path-list entry and the longest manifest line.
constexpr std::size_t maxListEntry = 64 * 1024;
constexpr std::size_t maxManifestLine = 1024 * 1024;

// Messages that quote what was read show at most this many of its bytes.
constexpr std::size_t maxQuotedInput = 200;

// `text` for a message: its first maxQuotedInput bytes, escaped, and
// "..." when there was more.
std::string quotedInput(const std::string& text);

class inputLines {
public:
    // Opens `name` (`-`: standard input, which stays open) to read items
    // ended by `separator`, each at most `maxLength` bytes; `what` ("list",
    // "manifest") names it in messages. Throws inputError when it cannot
    // be opened, and when it is a device other than a terminal or
    // /dev/null (a disk, say: endless, or not a list at all).
    inputLines(const std::string& name, const char* what, char separator, std::size_t maxLength);
    ~inputLines();
    inputLines(const inputLines&) = delete;
    inputLines& operator=(const inputLines&) = delete;

    // The next item that is not empty, without its separator, and its
    // number (the first item is 1, empty ones counted); false at the end.
    // Throws inputError on a read error, malformedInput for an item over
    // the bound ("NAME:N: longer than 64 KiB").
    bool next(std::string* item, std::size_t* number);

    // Back to the first item; false when the input cannot be read again
    // (a pipe, a terminal).
    bool rewind();

    const std::string& name() const { return name_; }

private:
    bool fill();

    std::string name_;
    const char* what_;
    char separator_;
    std::size_t maxLength_;
    int fd_ = -1;
    bool ownsFd_ = false;
    std::vector<char> buffer_;
    std::size_t start_ = 0; // the unread bytes of buffer_
    std::size_t end_ = 0;
    bool atEnd_ = false;
    std::size_t number_ = 0;
};

} // namespace fwdesc::describing

#endif
