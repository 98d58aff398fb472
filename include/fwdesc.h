/*
 * fwdesc: tells a host application what a firmware image file is.
 * A C++ header: the function has C++ linkage, so hosts find it by its
 * decorated name.
 *
 * One record, five status values, one function. The host owns the record;
 * getFirmwareDescription() fills it in place and returns a status.
 *
 * The record is packed, 516 bytes, every 32-bit word at a multiple of 4.
 * Words are in host byte order. Texts are 8-bit characters, NUL-terminated
 * only when shorter than their field: copy at most sizeof(field) bytes.
 * From byte 4 on, the record has exactly the layout of a fixed-header
 * image's 512-byte header, which is copied into it unchanged.
 */
#ifndef FWDESC_H
#define FWDESC_H

#include <stddef.h>
#include <stdint.h>

/* The library's version: the one place it is set. */
#define FWDESC_VERSION_MAJOR 1
#define FWDESC_VERSION_MINOR 0
#define FWDESC_VERSION_PATCH 0
#define FWDESC_VERSION_STRING "1.0.0"

/* On Windows the function is __cdecl whatever the host's default calling
   convention (/Gz, /Gv, -mrtd), so that every host asks fwdesc.dll for its
   one export, ?getFirmwareDescription@@YAHPADPAUfwHdr@@@Z.
   A host that links an import library (fwdesc.lib, libfwdesc.dll.a)
   defines FWDESC_DLL before including this header to declare the function
   __declspec(dllimport); the CMake package's fwdesc::fwdesc does so. */
#if defined(_WIN32)
#define FWDESC_CALL __cdecl
#if defined(FWDESC_DLL)
#define FWDESC_API __declspec(dllimport)
#else
#define FWDESC_API
#endif
#elif defined(__GNUC__)
#define FWDESC_CALL
#define FWDESC_API __attribute__((visibility("default")))
#else
#define FWDESC_CALL
#define FWDESC_API
#endif

#pragma pack(push, 1)
struct fwHdr {
    /* Always 4 once the file's first 64 bytes were read. */
    int32_t recordTag;
    /* Named: 0 standard, 1 crypto. Sectioned: 0x0700 or 0xF4F4.
       Fixed-header: file bytes 0..3 (the magic word). */
    uint32_t imageType;
    /* Named: 0x4B455652 ("KEVR"). Sectioned: the product number.
       Fixed-header: file bytes 4..7 (the product code). */
    uint32_t productCode;
    /* Fixed-header: file bytes 8..19; zero otherwise. */
    uint8_t reservedA[12];
    /* Sectioned: the first section's checksum. Fixed-header: file bytes
       20..23. Named: zero. */
    uint32_t imageChecksum;
    /* Named: dotted short version, up to 8 characters. Sectioned: bytes
       0..3 the first section's version word, 4..7 zero. Fixed-header:
       file bytes 24..31 cut to the numeric version. */
    char versionShort[8];
    /* Vendor text (file bytes 32..95 for fixed-header images). */
    char vendor[64];
    /* Product text (file bytes 96..127 for fixed-header images). */
    char product[32];
    /* What the image is (file bytes 128..255 for fixed-header images). */
    char description[128];
    /* Named: long version with the release in parentheses. Fixed-header:
       file bytes 256..511. Sectioned: zero. */
    char versionLong[256];
};
#pragma pack(pop)

/* The image cannot be judged: no record, the file cannot be opened or
   read, a header came up short, or a named image's name is malformed. */
const int fwStatusFailed = -1;
/* Recognised, meant for a supported product, and intact. */
const int fwStatusOk = 0;
/* Bit: a fixed-header image whose magic word is wrong. */
const int fwStatusBadFormat = 1;
/* Bit: the product number or product code is not a supported one. */
const int fwStatusBadProduct = 2;
/* Bit: a section failed its check, or the word sum is not zero. */
const int fwStatusCorrupt = 8;

/* Describes the image file at `path` (NUL-terminated, 8-bit) into
   `record`. When the call fails before the file's first 64 bytes are read
   the record is left untouched; otherwise it is zeroed, tagged and filled.
   Returns fwStatusFailed or an OR of the status bits (0 when none). */
FWDESC_API int FWDESC_CALL getFirmwareDescription(char* path, fwHdr* record);

/* The layout is the contract with hosts: check it on every target. */
static_assert(sizeof(fwHdr) == 516, "fwHdr is 516 bytes");
static_assert(offsetof(fwHdr, recordTag) == 0, "fwHdr layout");
static_assert(offsetof(fwHdr, imageType) == 4, "fwHdr layout");
static_assert(offsetof(fwHdr, productCode) == 8, "fwHdr layout");
static_assert(offsetof(fwHdr, reservedA) == 12, "fwHdr layout");
static_assert(offsetof(fwHdr, imageChecksum) == 24, "fwHdr layout");
static_assert(offsetof(fwHdr, versionShort) == 28, "fwHdr layout");
static_assert(offsetof(fwHdr, vendor) == 36, "fwHdr layout");
static_assert(offsetof(fwHdr, product) == 100, "fwHdr layout");
static_assert(offsetof(fwHdr, description) == 132, "fwHdr layout");
static_assert(offsetof(fwHdr, versionLong) == 260, "fwHdr layout");

#endif /* FWDESC_H */
