// Golden images: small images of each kind written out byte for byte here,
// with their checksums and balancing words computed outside the project
// (Python's zlib.crc32 and a plain word sum, once, pasted as literals), and
// the full 516-byte record each must give. Neither the image builder nor
// the library's checksum code takes part, so a fault they share (which
// bytes a checksum covers, the register's last step, the byte order of the
// sum) cannot pass here. The format constants are pinned as literals too.
#include <gtest/gtest.h>

#include <initializer_list>

#include "readers/image_format.h"
#include "test_support.h"

namespace fwdesc::test {
namespace {

using test::operator<<; // table cases print as their labels

// Bytes placed at an offset; every byte no span covers is zero.
struct span {
    std::size_t offset;
    bytes data;
};

// Pairs of hex digits; spaces only group them for the eye.
bytes hex(const char* digits)
{
    std::string packed;
    for (const char* p = digits; *p != '\0'; ++p)
        if (*p != ' ')
            packed += *p;
    EXPECT_EQ(packed.size() % 2, 0u) << digits;
    bytes out;
    for (std::size_t i = 0; i + 1 < packed.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(packed.substr(i, 2), nullptr, 16)));
    return out;
}

bytes text(const std::string& s)
{
    return bytes(s.begin(), s.end());
}

bytes spanned(std::size_t size, std::initializer_list<span> spans)
{
    bytes out(size, 0);
    for (const span& s : spans)
        std::copy(s.data.begin(), s.data.end(), out.begin() + static_cast<std::ptrdiff_t>(s.offset));
    return out;
}

fwHdr recordOf(std::initializer_list<span> spans)
{
    const bytes b = spanned(sizeof(fwHdr), spans);
    fwHdr record;
    std::memcpy(&record, b.data(), sizeof record);
    return record;
}

bool littleEndianHost()
{
    const std::uint32_t one = 1;
    std::uint8_t first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

struct goldenCase {
    const char* label;
    bytes image;
    int status;
    fwHdr record; // as a little-endian host holds it
};

// Record spans shared by the cases (record offsets).
const span tag{0, hex("04000000")};
const span namedProductCode{8, hex("5256454B")}; // "KEVR" as a big-endian code
const span vendor{36, text("Quillmark Networks Company, L.P.")};
const span namedProduct{100, text("Quillmark KEVRO r-Frame")};
const span sectionedProduct{100, text("Vantrell KZ r-Frame QL24 Switch")};

// Sectioned image 1: one RTOS section (type 00010700, version 01020304)
// with the 48 body bytes 00..2F. Its checksum F94BECB5 is the complement
// of zlib.crc32 over file bytes 4..63.
const bytes rtosImage = hex(
    "F94BECB5 00000030 00010700 01020304"
    "00010203 04050607 08090A0B 0C0D0E0F 10111213 14151617 18191A1B 1C1D1E1F"
    "20212223 24252627 28292A2B 2C2D2E2F");

// Sectioned image 2: a Boot section (version 7, body twenty 'B') and a
// File System section (version 8, body 28 bytes FF); checksums 12FDEF05
// and EA74A045 from zlib.crc32 likewise.
const bytes bootImage = hex(
    "12FDEF05 00000014 0001F4F4 00000007"
    "42424242 42424242 42424242 42424242 42424242"
    "EA74A045 0000001C 0001F5F5 00000008"
    "FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF");

bytes withByte(bytes image, std::size_t offset, std::uint8_t value)
{
    image[offset] = value;
    return image;
}

// Fixed-header image 1: magic, "VIPE", version "2.1.30-b", a few texts and
// seven body bytes 01..07 (the odd last one is not summed). The balancing
// word A622 at bytes 20..21 makes the word sum of the rest, 59DE, zero.
const bytes vipeImage = spanned(519, {{0, hex("0B52554E 56495045")},
                                      {20, hex("A622")},
                                      {24, text("2.1.30-b")},
                                      {32, text("Vendor")},
                                      {96, text("Prod")},
                                      {128, text("Main")},
                                      {256, text("long")},
                                      {512, hex("01020304050607")}});

// Fixed-header image 2: "VANL", version "1.5/2", the header alone; the
// balancing word EAA5 cancels the sum 155B.
bytes vanlImage(const char* balance)
{
    return spanned(512, {{0, hex("0B52554E 56414E4C")},
                         {20, hex(balance)},
                         {24, text("1.5/2")},
                         {32, text("Ven")},
                         {128, text("Old")}});
}

const goldenCase goldenCases[] = {
    {"named_standard",
     spanned(64, {{0, text("kevro-abc-de.346-21.TUV9/")}}),
     fwStatusOk,
     recordOf({tag, namedProductCode, {28, text("34.6.21")}, vendor, namedProduct,
               {132, text("Standard firmware")}, {260, text("34.6(21)TUV9")}})},
    {"named_crypto",
     spanned(64, {{0, text("KEVRO-alpha-bet.345-67.QR8/")}}),
     fwStatusOk,
     recordOf({tag, {4, hex("01000000")}, namedProductCode, {28, text("34.5.67")}, vendor,
               namedProduct, {132, text("Crypto firmware")}, {260, text("34.5(67)QR8")}})},
    {"sectioned_firmware",
     rtosImage,
     fwStatusOk,
     recordOf({tag, {4, hex("00070000")}, {8, hex("01000000")}, {24, hex("B5EC4BF9")},
               {28, hex("04030201")}, vendor, sectionedProduct, {132, text("Firmware")}})},
    {"sectioned_boot",
     bootImage,
     fwStatusOk,
     recordOf({tag, {4, hex("F4F40000")}, {8, hex("01000000")}, {24, hex("05EFFD12")},
               {28, hex("07000000")}, vendor, sectionedProduct, {132, text("Boot image")}})},
    // Body byte 63 changed: the stored checksum no longer matches.
    {"sectioned_corrupt",
     withByte(rtosImage, 63, 0x2E),
     fwStatusCorrupt,
     recordOf({tag, {4, hex("00070000")}, {8, hex("01000000")}, {24, hex("B5EC4BF9")},
               {28, hex("04030201")}, {132, text("Firmware")}})},
    // Product 2 with a right checksum (C6AE03C5 from zlib.crc32): no table
    // type carries product 2, so the walk fails.
    {"sectioned_product_2",
     hex("C6AE03C5 00000030 00020700 00000001"
         "00000000 00000000 00000000 00000000 00000000 00000000"
         "00000000 00000000 00000000 00000000 00000000 00000000"),
     fwStatusCorrupt,
     recordOf({tag, {4, hex("00070000")}, {8, hex("02000000")}, {24, hex("C503AEC6")},
               {28, hex("01000000")}, {132, text("Firmware")}})},
    // The record from byte 4 on is the header; the version text is cut at
    // the '-' (its last byte 'b' stays behind the NUL).
    {"fixed_vipe",
     vipeImage,
     fwStatusOk,
     recordOf({tag, {4, hex("0B52554E 56495045")}, {24, hex("A622")}, {28, hex("322E312E333000 62")},
               {36, text("Vendor")}, {100, text("Prod")}, {132, text("Main")}, {260, text("long")}})},
    // A "1." version empties the description's first byte.
    {"fixed_vanl_version_1",
     vanlImage("EAA5"),
     fwStatusOk,
     recordOf({tag, {4, hex("0B52554E 56414E4C")}, {24, hex("EAA5")}, {28, text("1.5/2")},
               {36, text("Ven")}, {133, text("ld")}})},
    // The same without its balancing word: the sum is 155B.
    {"fixed_unbalanced",
     vanlImage("0000"),
     fwStatusCorrupt,
     recordOf({tag, {4, hex("0B52554E 56414E4C")}, {28, text("1.5/2")}, {36, text("Ven")},
               {133, text("ld")}})},
};

class GoldenImage : public ::testing::TestWithParam<goldenCase> {};

TEST_P(GoldenImage, GivesItsRecordByteForByte)
{
    const goldenCase& c = GetParam();
    if (!littleEndianHost())
        GTEST_SKIP() << "the expected records hold their words little-endian";
    fwHdr record = patternRecord();
    EXPECT_EQ(describeBytes(c.image, &record, "golden.bin"), c.status);
    EXPECT_TRUE(sameBytes(record, c.record)) << describeDifference(c.record, record);
}

INSTANTIATE_TEST_SUITE_P(Images, GoldenImage, ::testing::ValuesIn(goldenCases), caseLabel{});

// The builder, which every other test uses, writes the same bytes.
TEST(GoldenImageBuilder, WritesTheGoldenBytes)
{
    bytes body(48);
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(imagebuild::sectionedImage({{0x00010700, 0x01020304, body}}), rtosImage);
    EXPECT_EQ(imagebuild::sectionedImage({{0x0001F4F4, 7, bytes(20, 'B')}, {0x0001F5F5, 8, bytes(28, 0xFF)}}),
              bootImage);

    imagebuild::fixedHeader h;
    h.productCode = "VIPE";
    h.version = "2.1.30-b";
    h.vendor = "Vendor";
    h.product = "Prod";
    h.description = "Main";
    h.versionLong = "long";
    EXPECT_EQ(imagebuild::fixedHeaderImage(h, hex("01020304050607")), vipeImage);
}

TEST(FormatConstants, HoldTheirValues)
{
    EXPECT_EQ(leadTextSize, 64u);
    EXPECT_STREQ(familyPrefix, "kevro");

    EXPECT_EQ(sectionHeaderSize, 16u);
    EXPECT_EQ(maxSectionedFileSize, 0x7F0000u);
    EXPECT_EQ(sectionCrcStart, 0xFFFFFFFFu);
    EXPECT_EQ(firmwareImageType, 0x0700u);
    EXPECT_EQ(bootImageType, 0xF4F4u);
    ASSERT_EQ(sectionTypeCount, 4u);
    const sectionType expectedTypes[] = {
        {"Boot", 0x0001F4F4u},
        {"File System", 0x0001F5F5u},
        {"SystemOS", 0x0001F6F6u},
        {"RTOS", 0x00010700u},
    };
    for (std::size_t i = 0; i < sectionTypeCount; ++i) {
        EXPECT_STREQ(sectionTypeTable[i].name, expectedTypes[i].name) << i;
        EXPECT_EQ(sectionTypeTable[i].type, expectedTypes[i].type) << i;
    }

    EXPECT_EQ(fixedHeaderSize, 512u);
    EXPECT_EQ(bytes(fixedMagic, fixedMagic + 4), hex("0B52554E"));
    EXPECT_EQ(bytes(productCodeVanl, productCodeVanl + 4), hex("56414E4C"));
    EXPECT_EQ(bytes(productCodeVipe, productCodeVipe + 4), hex("56495045"));
}

} // namespace
} // namespace fwdesc::test
