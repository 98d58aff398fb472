// The facts every front end shows for a described file, each told one way
// only: the verdict's names, the kind's name, the product code as a
// number and as letters, the version texts, and the texts of the checks
// behind a verdict. The tool's text and JSON, the Python module, the
// census and the report all take them from here.
#ifndef FWDESC_DESCRIBING_FACTS_H
#define FWDESC_DESCRIBING_FACTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "describing/escape_text.h"
#include "describing/inspect_file.h"

namespace fwdesc::describing {

// "ok"; the name of each status bit set ("bad format", "wrong product",
// "corrupt"), in bit order; or "cannot be read" for -1.
std::vector<std::string> verdictNames(int status);

// The verdict as one label: its names joined by ", " ("wrong product,
// corrupt"). Each status is one label, so counts by label are disjoint.
std::string verdictLabel(int status);

// The name of one status bit (fwStatusBadFormat, ...).
const char* statusBitName(int bit);

// The status bits that have names, in the order verdicts list them.
constexpr int statusBits[] = {fwStatusBadFormat, fwStatusBadProduct, fwStatusCorrupt};

// "named", "sectioned", "fixed-header"; "none" when the kind could not be
// told (the first 64 bytes could not be read, or the file was not opened).
// A named image whose name then failed keeps "named".
const char* kindName(imageKind kind);

// 0xHHHHHHHH, and 0xHHHH for a 16-bit word.
std::string hexWord(std::uint32_t value);
std::string hexHalfWord(std::uint16_t value);

// The four letters of the product code when they are all printable;
// empty otherwise. A fixed-header image's code is four bytes of the file,
// in file order; the others' are numbers, read most significant byte first.
std::string productCodeLetters(const fileReport& report);

// The code as shown and counted: "0x4C4E4156 (VANL)", or "0x00000001"
// when it has no letters.
std::string productCodeLabel(std::uint32_t code, const std::string& letters);
std::string productCodeLabel(const fileReport& report);

// The short version: the record's text, or for sectioned images the first
// section's version word as 0xHHHHHHHH. The long version: the record's text.
std::string shortVersionText(const fileReport& report);
std::string longVersionText(const fileReport& report);

// The checks behind a verdict: a section type's name ("unknown" for one
// the walk does not know), a section's verdict ("ok" or its fault), and
// why the walk stopped ("end of file" or its fault).
const char* sectionTypeName(std::uint32_t type);
std::string sectionVerdictText(const sectionReport& section);
std::string stopReasonText(const walkResult& result);

} // namespace fwdesc::describing

#endif
