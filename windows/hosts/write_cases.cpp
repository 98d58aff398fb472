// Writes the images the Windows host tests describe, with the status and
// the record this build of the library (the Linux one) gives for each:
//   fwdesc_host_cases DIR
// DIR/cases.txt holds one line "NAME STATUS" per case; DIR/NAME.bin is the
// image (absent for the missing file); DIR/NAME.record is the 516-byte
// record after the call, which started with every byte 0xA5.
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "fixed_header_fixture.h"
#include "fwdesc.h"
#include "image_builder.h"

namespace {

namespace ib = fwdesc::imagebuild;
using fwdesc::fixture::sampleFixedHeader;

// First values of the sections passed to sectionedImage. The sectioned_product_3 case uses
// 0x00030700, which differs from rtos (0x00010700) only in its upper half, and expects the product
// status from that.
constexpr std::uint32_t rtos = 0x00010700;
constexpr std::uint32_t boot = 0x0001F4F4;
constexpr std::uint32_t fileSystem = 0x0001F5F5;
constexpr std::uint32_t systemOs = 0x0001F6F6;

// One row of the table: main turns it into up to two files and one line of cases.txt.
struct hostCase {
    const char* name;
    bool written; // false: the file does not exist
    // Left empty when `written` is false, since main then never writes it.
    ib::bytes image;
    int status; // what the case stands for; the library must agree
};

// The rows are written in this order. A name serves as a file name and as the first field of a
// line, so it must be unique and free of spaces: the host ends the name at the first space.
// Statuses combine as bits, so bad product (2) with corrupt (8) is listed as 10.
std::vector<hostCase> everyKindAndStatus()
{
    // Shared by the fixed-header cases, except fixed_magic_and_product, which passes no body.
    const ib::bytes body = ib::patternBytes(3001, 7);
    return {
        {"named_standard", true, ib::namedImage("kevro-abc-de.346-21.TUV9/"), fwStatusOk},
        {"named_crypto", true, ib::namedImage("kevro-alpha-bet.345-67.QR8/", 300), fwStatusOk},
        {"named_no_version", true, ib::namedImage("kevro-x.34-5.Y"), fwStatusFailed},
        {"sectioned_firmware", true,
         ib::sectionedImage({{rtos, 0x02010000, ib::patternBytes(4000)},
                             {fileSystem, 1, ib::patternBytes(2500, 2)},
                             {systemOs, 1, ib::patternBytes(1200, 3)}}),
         fwStatusOk},
        {"sectioned_boot", true,
         ib::sectionedImage({{boot, 0x00030002, ib::patternBytes(1024)},
                             {fileSystem, 1, ib::patternBytes(512, 2)}}),
         fwStatusOk},
        {"sectioned_corrupt", true,
         ib::sectionedImage({{rtos, 1, ib::patternBytes(800)},
                             {fileSystem, 1, ib::patternBytes(300, 2), true}}),
         fwStatusCorrupt},
        {"sectioned_product_3", true, ib::sectionedImage({{0x00030700, 1, ib::patternBytes(800)}}),
         fwStatusBadProduct | fwStatusCorrupt},
        {"fixed_vanl", true, ib::fixedHeaderImage(sampleFixedHeader("VANL"), body), fwStatusOk},
        {"fixed_vipe", true, ib::fixedHeaderImage(sampleFixedHeader("VIPE"), body), fwStatusOk},
        {"fixed_magic", true, ib::fixedHeaderImage(sampleFixedHeader("VIPE", false, true), body),
         fwStatusBadFormat},
        {"fixed_product", true, ib::fixedHeaderImage(sampleFixedHeader("XXXX"), body),
         fwStatusBadProduct},
        {"fixed_magic_and_product", true,
         ib::fixedHeaderImage(sampleFixedHeader("XXXX", false, false)),
         fwStatusBadFormat | fwStatusBadProduct},
        {"fixed_sum", true, ib::fixedHeaderImage(sampleFixedHeader("VANL", true, false), body),
         fwStatusCorrupt},
        {"too_short", true, ib::patternBytes(63), fwStatusFailed},
        {"missing", false, {}, fwStatusFailed},
    };
}

} // namespace

// Exits with 64 on wrong usage and 1 on any failure. The first failure ends the run, so DIR may
// then hold only the cases before it.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fwdesc_host_cases DIR\n");
        return 64;
    }
    // DIR must already exist, as opening a stream creates no directories.
    const std::string dir = argv[1];
    try {
        std::ofstream list(dir + "/cases.txt", std::ios::binary);
        for (const hostCase& c : everyKindAndStatus()) {
            std::string path = dir + "/" + c.name + ".bin";
            // Clears an image left by an earlier run; without this, a stale missing.bin would turn
            // the missing-file case into another one. The result is ignored because the file is
            // usually absent.
            std::remove(path.c_str());
            if (c.written)
                ib::writeFile(path, c.image);
            fwHdr record;
            // The host fills its record with the same byte before its call, so bytes the library
            // leaves untouched, padding included, still compare equal. Changing the fill on one
            // side alone would break that.
            std::memset(&record, 0xA5, sizeof record);
            const int status = getFirmwareDescription(path.data(), &record);
            // Checked before the record is saved, so a result that disagrees with the table never
            // becomes an expected one.
            if (status != c.status) {
                std::fprintf(stderr, "%s: status %d, the case stands for %d\n", c.name, status,
                             c.status);
                return 1;
            }
            const auto* raw = reinterpret_cast<const std::uint8_t*>(&record);
            ib::writeFile(dir + "/" + c.name + ".record", ib::bytes(raw, raw + sizeof record));
            // Added after the record is written, so a listed name has its record beside it. The
            // status is signed decimal, as in "too_short -1"; the host parses the minus sign
            // itself.
            list << c.name << ' ' << status << '\n';
        }
        // Closing flushes the buffered lines before the check. A stream's failure state persists,
        // so this one test also covers a failed open and every earlier write.
        list.close();
        if (!list) {
            std::fprintf(stderr, "cannot write %s/cases.txt\n", dir.c_str());
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
