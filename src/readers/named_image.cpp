// Named images. The file begins with a text name: the family prefix, a
// free part, then after the first '.' the version, e.g.
//
//   kevro-alpha-bet.345-67.QR8/
//                   ^^^ ^^ ^^^
//                   |   |  third group (build tag), up to '/' or NUL
//                   |   second group (release), up to '.' or NUL
//                   major two characters, then the first group up to '-'
//
// The long version becomes "34.5(67)QR8" and the short one "34.5.67". Both
// are written position by position with one shared index; the short text
// has room for 8 characters and stops there. Where the first '.' stands
// tells the standard variant (index 13 or earlier) from the crypto one.
// Nothing is read from the file beyond the lead text, and nothing checked.

#include "readers/readers.h"

namespace fwdesc {

namespace {

constexpr std::uint32_t namedProductCode = 0x4B455652; // "KEVR"
constexpr std::size_t lastStandardVersionIndex = 14;
constexpr std::size_t longVersionLimit = 16;

// The lead text reads as NUL from index 64 on.
class leadReader {
public:
    explicit leadReader(const char (&text)[leadTextSize]) : text_(text) {}
    char operator[](std::size_t index) const
    {
        return index < leadTextSize ? text_[index] : '\0';
    }

private:
    const char (&text_)[leadTextSize];
};

// The two version texts share one write index.
class versionWriter {
public:
    explicit versionWriter(fwHdr* record)
        : shortText_(record->versionShort), longText_(record->versionLong)
    {
    }
    std::size_t index() const { return k_; }
    bool shortFull() const { return k_ >= sizeof(fwHdr::versionShort); }
    void putBoth(char c) { put(c, c); }
    void put(char longChar, char shortChar)
    {
        longText_[k_] = longChar;
        if (!shortFull())
            shortText_[k_] = shortChar;
        ++k_;
    }
    void putLong(char c) { longText_[k_++] = c; }
    // Terminates the short text unless it is full.
    void endShort()
    {
        if (!shortFull())
            shortText_[k_] = '\0';
    }
    void endLong() { longText_[k_] = '\0'; }

private:
    char* shortText_;
    char* longText_;
    std::size_t k_ = 0;
};

// The index of the first '.' among all 64 positions; a NUL does not end
// the search. leadTextSize when there is none.
std::size_t findFirstDot(const char (&leadText)[leadTextSize])
{
    for (std::size_t i = 0; i < leadTextSize; ++i)
        if (leadText[i] == '.')
            return i;
    return leadTextSize;
}

// The version must have a '-' after a one- or two-character first group.
bool hasVersionPattern(const leadReader& lead, std::size_t v)
{
    if (lead[v + 2] == '-')
        return false;
    return lead[v + 3] == '-' || lead[v + 4] == '-';
}

void writeVersionTexts(const leadReader& lead, std::size_t v, fwHdr* record)
{
    versionWriter out(record);
    out.putBoth(lead[v]);
    out.putBoth(lead[v + 1]);
    out.putBoth('.');
    std::size_t q = v + 2;

    while (lead[q] != '-' && lead[q] != '\0')
        out.putBoth(lead[q++]);
    out.put('(', '.');
    ++q; // the '-' or NUL that ended the first group

    while (lead[q] != '\0' && lead[q] != '.') {
        if (out.shortFull())
            break; // cut: the short text keeps 8 characters and no NUL
        out.putBoth(lead[q++]);
    }
    out.endShort();

    out.putLong(')');
    // After a cut this is the character that did not fit, never a '.'.
    if (lead[q++] != '.')
        return;
    while (lead[q] != '\0' && lead[q] != '/' && out.index() < longVersionLimit)
        out.putLong(lead[q++]);
    out.endLong();
}

} // namespace

int describeNamedImage(const char (&leadText)[leadTextSize], fwHdr* record)
{
    const std::size_t p = findFirstDot(leadText);
    if (p == leadTextSize)
        return fwStatusFailed;
    const std::size_t v = p + 1;
    const leadReader lead(leadText);
    if (!hasVersionPattern(lead, v))
        return fwStatusFailed;

    if (v <= lastStandardVersionIndex) {
        record->imageType = 0;
        writeText(record->description, standardFirmwareText);
    } else {
        record->imageType = 1;
        writeText(record->description, cryptoFirmwareText);
    }
    record->productCode = namedProductCode;
    writeText(record->product, namedProductText);
    writeText(record->vendor, vendorText);
    writeVersionTexts(lead, v, record);
    return fwStatusOk;
}

} // namespace fwdesc
