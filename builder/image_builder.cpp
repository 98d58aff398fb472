/*
 * Lays out firmware images in memory as byte vectors, and can write such bytes to disk. The
 * sectioned and fixed-header builders first write every field with zero where the checksum or
 * balancing word goes, then compute that value over the finished bytes and patch it in, so a
 * covered byte must not change afterwards. Numbers are stored most significant byte first. No
 * state is kept between calls, so equal arguments give equal images.
 */
#include "image_builder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <stdexcept>

#include "checksum/crc.h"
#include "checksum/word_sum.h"

namespace fwdesc::imagebuild {

namespace {

void putBigEndian32(bytes& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Copies `text` into a field of `width` bytes at `offset`, cut to the
// width and NUL-padded.
void putField(bytes& out, std::size_t offset, std::size_t width, std::string_view text)
{
    // Only the text is written: the padding is whatever `out` already holds, so the field must
    // still be zero and lie inside `out`. Text that fills the width gets no NUL after it.
    std::copy_n(text.begin(), std::min(width, text.size()), out.begin() + static_cast<std::ptrdiff_t>(offset));
}

} // namespace

bytes namedImage(std::string_view name, std::size_t size)
{
    // A name longer than `size` widens the image instead of being cut.
    bytes image(std::max(size, name.size()), 0);
    std::copy(name.begin(), name.end(), image.begin());
    return image;
}

bytes sectionBytes(const section& s)
{
    bytes out;
    out.reserve(sectionHeaderSize + s.body.size());
    putBigEndian32(out, 0); // checksum, filled in below
    putBigEndian32(out, static_cast<std::uint32_t>(s.body.size()));
    putBigEndian32(out, s.type);
    putBigEndian32(out, s.version);
    out.insert(out.end(), s.body.begin(), s.body.end());
    // The CRC covers length, type, version and body, but not its own four bytes.
    std::uint32_t checksum = updateCrc(out.data() + 4, out.size() - 4, sectionCrcStart);
    // Flipping one bit gives a mismatch whatever the contents are.
    if (s.corruptChecksum)
        checksum ^= 1;
    for (std::size_t i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(checksum >> (24 - 8 * i));
    return out;
}

bytes sectionedImage(const std::vector<section>& sections)
{
    bytes image;
    for (const section& s : sections) {
        const bytes one = sectionBytes(s);
        image.insert(image.end(), one.begin(), one.end());
    }
    return image;
}

std::uint16_t wordSum(const bytes& data)
{
    return sumBlockWords(data.data(), data.size(), 0);
}

bytes fixedHeaderImage(const fixedHeader& header, const bytes& body)
{
    bytes image(fixedHeaderSize, 0);
    std::copy(header.magic.begin(), header.magic.end(), image.begin());
    // The last field ends at byte 511, so fixedHeaderSize must be at least 512. Bytes 8 to 23 stay
    // zero here, which keeps the balancing word out of the first sum.
    putField(image, 4, 4, header.productCode);
    putField(image, 24, 8, header.version);
    putField(image, 32, 64, header.vendor);
    putField(image, 96, 32, header.product);
    putField(image, 128, 128, header.description);
    putField(image, 256, 256, header.versionLong);
    image.insert(image.end(), body.begin(), body.end());

    // The balancing word lies on an even offset, so it is one of the words
    // summed; with it the total comes to zero (or one, when asked).
    const std::uint16_t target = header.balanceSum ? 0 : 1;
    // The subtraction wraps at 16 bits: a sum of 0x1234 gives 0xEDCC for a total of 0, or 0xEDCD
    // for a total of 1.
    const auto balance = static_cast<std::uint16_t>(target - wordSum(image));
    image[balanceWordOffset] = static_cast<std::uint8_t>(balance >> 8);
    image[balanceWordOffset + 1] = static_cast<std::uint8_t>(balance);
    return image;
}

bytes patternBytes(std::size_t size, std::uint32_t seed)
{
    bytes out(size);
    // The added 1 makes seed 0 start at state 1; a zero state would stay zero through every shift
    // and xor. From state 1 the first byte is 0x21, the low byte of 0x42021.
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& b : out) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = static_cast<std::uint8_t>(state);
    }
    return out;
}

void writeFile(const std::string& path, const bytes& data)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    const bool written =
        data.empty() || std::fwrite(data.data(), 1, data.size(), file) == data.size();
    // Saved before fclose can overwrite it; the errno left by fclose counts only when the write
    // itself succeeded.
    int error = errno;
    const bool closed = std::fclose(file) == 0;
    if (written)
        error = errno;
    if (!closed || !written)
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(error));
}

} // namespace fwdesc::imagebuild
