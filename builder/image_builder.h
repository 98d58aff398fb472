// Builds firmware images of the three kinds, byte for byte, for tests,
// samples and the tool's `build` command. Every checksum is computed and
// every sum balanced unless a field asks for a deliberately bad image.
#ifndef FWDESC_IMAGE_BUILDER_H
#define FWDESC_IMAGE_BUILDER_H

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "readers/image_format.h"

namespace fwdesc::imagebuild {

using bytes = std::vector<std::uint8_t>;

// A named image: the name text, then NUL bytes up to `size` (at least the
// 64 bytes the library reads).
bytes namedImage(std::string_view name, std::size_t size = 64);

struct section {
    std::uint32_t type = sectionTypeTable[3].type; // RTOS
    std::uint32_t version = 0;
    bytes body;
    bool corruptChecksum = false; // store a checksum that does not match
};

// One section with its checksum; a whole image is sections back to back.
bytes sectionBytes(const section& s);
bytes sectionedImage(const std::vector<section>& sections);

constexpr std::array<std::uint8_t, 4> fixedMagic = {
    fwdesc::fixedMagic[0], fwdesc::fixedMagic[1], fwdesc::fixedMagic[2], fwdesc::fixedMagic[3]};

struct fixedHeader {
    std::array<std::uint8_t, 4> magic = fixedMagic;
    std::string productCode = "VANL"; // 4 bytes, cut or NUL-padded
    std::string version;               // 8 bytes
    std::string vendor;                // 64
    std::string product;               // 32
    std::string description;           // 128
    std::string versionLong;           // 256
    bool balanceSum = true; // false: the word sum is left one off zero
};

using fwdesc::fixedHeaderSize;
// File bytes 20..23 are not interpreted by readers: the balancing word
// that makes the word sum zero goes into bytes 20..21.
constexpr std::size_t balanceWordOffset = 20;

bytes fixedHeaderImage(const fixedHeader& header, const bytes& body = {});

// The 16-bit sum of the whole big-endian words of `data`.
std::uint16_t wordSum(const bytes& data);

// `size` bytes of a fixed pseudo-random pattern.
bytes patternBytes(std::size_t size, std::uint32_t seed = 1);

// Writes `data` to `path`; throws std::runtime_error on failure.
void writeFile(const std::string& path, const bytes& data);

} // namespace fwdesc::imagebuild

#endif // FWDESC_IMAGE_BUILDER_H
