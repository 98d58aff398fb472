// The constants of the three image formats: what a file must hold to be
// each kind. The readers test them; the image builder writes them.
#ifndef FWDESC_READERS_IMAGE_FORMAT_H
#define FWDESC_READERS_IMAGE_FORMAT_H

#include <cstddef>
#include <cstdint>

namespace fwdesc {

// Every kind is told from the file's first 64 bytes; a named image's text
// must lie within them.
constexpr std::size_t leadTextSize = 64;

// Named images begin with these five letters, in any case.
constexpr char familyPrefix[] = "kevro";

// ---- Sectioned images -------------------------------------------------------
// A chain of sections laid back to back from the first byte of the file:
//
//   offset 0  checksum  CRC register over bytes 4 .. 16 + length - 1
//          4  length    number of body bytes
//          8  type      high half the product number, low half the kind
//         12  version
//         16  body
//
// all big-endian. The first section's kind is the image type.

constexpr std::size_t sectionHeaderSize = 16;
// Larger files are refused before anything is walked.
constexpr std::uint64_t maxSectionedFileSize = 0x7F0000;
// The CRC register starts here for every section.
constexpr std::uint32_t sectionCrcStart = 0xFFFFFFFFu;

constexpr std::uint32_t firmwareImageType = 0x0700;
constexpr std::uint32_t bootImageType = 0xF4F4;

struct sectionType {
    char name[16];
    std::uint32_t type;
};
constexpr std::size_t sectionTypeCount = 4;
constexpr sectionType sectionTypeTable[sectionTypeCount] = {
    {"Boot", 0x0001F4F4u},
    {"File System", 0x0001F5F5u},
    {"SystemOS", 0x0001F6F6u},
    {"RTOS", 0x00010700u},
};

// ---- Fixed-header images ----------------------------------------------------
// A 512-byte header laid out as the record from byte 4 on:
//
//   offset   0  magic: 0B 'R' 'U' 'N'
//            4  product code: "VANL" or "VIPE"
//            8  not interpreted (20 bytes)
//           24  version text (8)      32 vendor (64)     96 product (32)
//          128  description (128)   256 further text (256)
//
// Integrity: the 16-bit sum of all big-endian words of the whole file is
// zero.

constexpr std::size_t fixedHeaderSize = 512;
// Larger files are refused without their words being summed: one call
// does not establish the integrity of more than 2 GiB, as it does not
// walk a sectioned image over its limit.
constexpr std::uint64_t maxFixedHeaderFileSize = 0x7FFFFFFF;
constexpr std::uint8_t fixedMagic[4] = {0x0B, 'R', 'U', 'N'};
constexpr std::uint8_t productCodeVanl[4] = {'V', 'A', 'N', 'L'};
constexpr std::uint8_t productCodeVipe[4] = {'V', 'I', 'P', 'E'};

} // namespace fwdesc

#endif
