// The three image readers, one per kind. Internal to the library: nothing
// here is exported from the shared library; the static library gives the
// tool and the tests the same code the DLL runs.
#ifndef FWDESC_READERS_READERS_H
#define FWDESC_READERS_READERS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fwdesc.h"
#include "readers/image_format.h"
#include "readers/section_walk.h"

namespace fwdesc {

// Constant texts written into the record, each with its NUL.
constexpr char vendorText[] = "Quillmark Networks Company, L.P.";
constexpr char namedProductText[] = "Quillmark KEVRO r-Frame";
constexpr char sectionedProductText[] = "Vantrell KZ r-Frame QL24 Switch";
constexpr char standardFirmwareText[] = "Standard firmware";
constexpr char cryptoFirmwareText[] = "Crypto firmware";
constexpr char firmwareText[] = "Firmware";
constexpr char bootImageText[] = "Boot image";

static_assert(sizeof(sectionedProductText) == sizeof(fwHdr::product),
              "the sectioned product text fills its field, NUL included");

// Writes a constant text with its NUL into a record field it fits.
template <std::size_t FieldSize, std::size_t TextSize>
void writeText(char (&field)[FieldSize], const char (&text)[TextSize])
{
    static_assert(TextSize <= FieldSize, "the text fits its field");
    std::memcpy(field, text, TextSize);
}

// Positions the stream at its start, as each reader does before it reads,
// and clears its end-of-file and error indicators. False when the stream
// cannot be positioned (a pipe, say): what it would deliver next is not
// the file's start, so the reader must give up rather than judge it.
inline bool rewindStream(std::FILE* file)
{
    if (std::fseek(file, 0, SEEK_SET) != 0)
        return false;
    std::clearerr(file);
    return true;
}

// What the readers saw of an image's integrity, for a caller that reports
// it as well as the verdict (the tool's --sections): each section the walk
// visited and where it stopped, and the word sum, from the same reading
// that judged the image. The exported function passes none.
struct integrityTap {
    sectionObserver observer = nullptr; // called for each section visited
    void* context = nullptr;
    bool walked = false;                // the walk ran: `walk` holds its end
    walkResult walk{};
    bool summed = false;                // the word sum ran: `wordSum` holds it
    std::uint16_t wordSum = 0;
};

// Named images: fills the record from the lead text (its byte 5 already
// NUL). Returns 0, or -1 when the name lacks the version pattern.
int describeNamedImage(const char (&leadText)[leadTextSize], fwHdr* record);

// Sectioned images: the first 16 bytes as a section header, then the walk.
// Returns -1 on a short header or a stream that cannot be rewound, else
// status bits; fwStatusBadFormat means the file is not a sectioned image.
int describeSectionedImage(std::FILE* file, fwHdr* record, integrityTap* tap = nullptr);

// Fixed-header images: the 512-byte header copied into record bytes 4..515,
// then the magic, product code and word sum. Returns -1 (a short header, a
// stream that cannot be rewound, a read error) or status bits.
int describeFixedHeaderImage(std::FILE* file, fwHdr* record, integrityTap* tap = nullptr);

// Sums the big-endian 16-bit words of the stream from its current position
// to its end, block by block. Returns 0 and stores the sum, or -1 when the
// stream reports a read error.
int sumFileWords(std::FILE* file, std::uint16_t* sum);

} // namespace fwdesc

#endif
