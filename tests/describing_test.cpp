// The describing layer's rules, on reports made by hand: the facts every
// front end shows, the CSV row made from the JSON object, and the summary
// (disjoint verdicts, the same counts from a report as from its line).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "describing/escape_text.h"
#include "describing/facts.h"
#include "describing/inspect_file.h"
#include "describing/json_line.h"
#include "describing/summary.h"

namespace fwdesc::describing {
namespace {

using json = nlohmann::ordered_json;

// Builds a report without any file. The tests set fields such as size or vendor on the result when
// they need them.
fileReport reportOf(int status, imageKind kind, std::uint32_t productCode, const char* versionShort = "")
{
    fileReport r;
    r.path = "image.bin";
    r.status = status;
    r.kind = kind;
    r.record.productCode = productCode;
    // The copy stops at the size of the field and adds no terminator of its own, so a version that
    // fills the field ends where the field ends.
    std::memcpy(r.record.versionShort, versionShort, std::min(std::strlen(versionShort), sizeof r.record.versionShort));
    // Only a failed status carries an error text. The other statuses leave it empty, which the
    // tests of absent keys rely on.
    if (status == fwStatusFailed)
        r.error = "too short";
    return r;
}

// "VANL" as a fixed-header file holds it: those four bytes in file order.
std::uint32_t fileOrderCode(const char (&letters)[5])
{
    // Copying the bytes, rather than shifting them into a number, keeps their file order in
    // memory. On a little-endian host "VANL" (56 41 4E 4C) becomes the number 0x4C4E4156.
    std::uint32_t code;
    std::memcpy(&code, letters, 4);
    return code;
}

// The status is a set of bits: 1 bad format, 2 wrong product, 8 corrupt. Labels join the names of
// the set bits in rising order, so 11 = 1 + 2 + 8 gives all three. The value -1 would have every
// bit set, so it needs a label of its own.
TEST(Facts, VerdictNamesAndLabelsForEveryStatus)
{
    const struct {
        int status;
        const char* label;
    } cases[] = {
        {-1, "cannot be read"}, {0, "ok"}, {1, "bad format"}, {2, "wrong product"},
        {3, "bad format, wrong product"}, {8, "corrupt"}, {10, "wrong product, corrupt"},
        {11, "bad format, wrong product, corrupt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verdictLabel(c.status), c.label) << c.status;
    EXPECT_EQ(verdictNames(9), (std::vector<std::string>{"bad format", "corrupt"}));
}

TEST(Facts, ProductCodeLettersFollowTheKindsByteOrder)
{
    // A named or sectioned code is a number, most significant byte first.
    EXPECT_EQ(productCodeLabel(reportOf(0, imageKind::named, 0x4B455652)), "0x4B455652 (KEVR)");
    // The bytes of 1 are not printable letters, so the label is the number alone, with no
    // parentheses.
    EXPECT_EQ(productCodeLabel(reportOf(0, imageKind::sectioned, 1)), "0x00000001");
    // A fixed-header code is four file bytes; the word reads them backwards.
    const fileReport fixed = reportOf(0, imageKind::fixedHeader, fileOrderCode("VANL"));
    EXPECT_EQ(productCodeLetters(fixed), "VANL");
    EXPECT_EQ(productCodeLabel(fixed), "0x4C4E4156 (VANL)");
    // One unprintable byte (0x7F) empties the whole text; the three good letters are not shown by
    // themselves.
    EXPECT_EQ(productCodeLetters(reportOf(0, imageKind::fixedHeader, fileOrderCode("VA\x7FL"))), "");
}

TEST(Facts, ShortVersionIsTheVersionWordForSectionedImages)
{
    fileReport sectioned = reportOf(0, imageKind::sectioned, 1);
    const std::uint32_t word = 0x02010000;
    // A sectioned image keeps a binary word in the field that holds text for other kinds. On a
    // little-endian host this word begins with a zero byte, so reading it as text would give an
    // empty string.
    std::memcpy(sectioned.record.versionShort, &word, sizeof word);
    EXPECT_EQ(shortVersionText(sectioned), "0x02010000");
    EXPECT_EQ(shortVersionText(reportOf(0, imageKind::named, 1, "34.5.67")), "34.5.67");
    EXPECT_EQ(hexHalfWord(0xBEEF), "0xBEEF");
}

// Linux shows a path escaped as any text. Windows shows a path of
// printable ASCII as it is, backslashes and all, and any other escaped
// whole between single quotes, as it does one that begins with a quote.
TEST(PathText, EscapedOnLinuxAndAsGivenOnWindowsUnlessItNeedsAnEscape)
{
    const struct {
        const char* path;
        const char* onLinux;
        const char* onWindows;
    } cases[] = {
        {"images/boot.bin", "images/boot.bin", "images/boot.bin"},
        {"C:\\fw\\boot.bin", "C:\\\\fw\\\\boot.bin", "C:\\fw\\boot.bin"},
        {"fw\\x41.bin", "fw\\\\x41.bin", "fw\\x41.bin"},
        {"fw\\caf\xE9.bin", "fw\\\\caf\\xE9.bin", "'fw\\\\caf\\xE9.bin'"},
        {"a\tb", "a\\x09b", "'a\\x09b'"},
        {"'a'.bin", "'a'.bin", "''a'.bin'"},
        {"it's.bin", "it's.bin", "it's.bin"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
#ifdef _WIN32
        EXPECT_EQ(pathText(c.path), c.onWindows) << c.onLinux;
#else
        EXPECT_EQ(pathText(c.path), c.onLinux) << c.onLinux;
#endif
    }
}

TEST(JsonLine, LeavesOutWhatDoesNotApplyAndCarriesTheSizeOfAnOpenedFile)
{
    fileReport opened = reportOf(0, imageKind::sectioned, 1);
    opened.size = 116;
    const json line = jsonObject(opened, false);
    EXPECT_EQ(line["size"], 116);
    EXPECT_FALSE(line.contains("productCodeText"));
    EXPECT_FALSE(line.contains("error"));
    EXPECT_FALSE(line.contains("pathBytes"));
    // A file that was never opened has no size at all, which differs from a size of 0.
    const json unopened = jsonObject(unreadableFile("gone", "missing"), false);
    EXPECT_FALSE(unopened.contains("size"));
    EXPECT_EQ(unopened["kind"], "none");
    EXPECT_EQ(unopened["error"], "missing");
    // Keys in the order lineKeys gives.
    std::size_t at = 0;
    // The cursor only moves forward, so absent keys are stepped over, while an unknown or
    // misplaced key drives it to the end of lineKeys and fails the check below.
    for (const auto& item : line.items()) {
        while (at < lineKeys.size() && lineKeys[at] != item.key())
            ++at;
        EXPECT_LT(at, lineKeys.size()) << item.key() << " out of order";
    }
}

TEST(JsonLine, EscapesAsJsonNeedsAndIsTheObjectsOwnDump)
{
    // Written by hand: the escapes JSON names, \u00XX for the other
    // control bytes, DEL and UTF-8 as they are, U+FFFD for a stray byte.
    fileReport r = reportOf(0, imageKind::named, 1);
    r.path = std::string("a\"\\\b\f\n\r\t\x01\x1f\x7f/\xC3\xA9", 14);
    r.error = "bad \xFF \"x\"";
    const std::string line = jsonLine(r, false);
    const std::string path = "{\"path\":\"a\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\xC3\xA9\",";
    EXPECT_EQ(line.substr(0, path.size()), path);
    EXPECT_NE(line.find(",\"error\":\"bad \xEF\xBF\xBD \\\"x\\\"\"}"), std::string::npos) << line;

    // Every shape of line, with the checks: the same bytes as the object
    // read back from it and written by the JSON library.
    fileReport sectioned = reportOf(3, imageKind::sectioned, 0xFFFFFFFF);
    sectioned.size = UINT64_MAX;
    sectioned.walk = walkTrace{};
    sectionReport computed{};
    computed.offset = 16;
    computed.computedChecksum = 7;
    computed.checksumComputed = true;
    sectioned.walk->sections = {sectionReport{}, computed};
    sectioned.sha256 = std::string(64, 'a');
    fileReport summed = reportOf(0, imageKind::fixedHeader, 0x56414E4C);
    summed.wordSum = 0xFFFF;
    summed.sha256Error = "over 2147483647 bytes, not hashed";
    std::strcpy(summed.record.vendor, "V\x01\\\"\xFF");
    fileReport refused = unreadableFile("x\xFFy\xE2\x82", "internal error: \x01");
    refused.wordSumRefused = "file over the size limit";
    for (const fileReport* report : {&r, &sectioned, &summed, &refused}) {
        for (bool withSections : {false, true}) {
            const std::string text = jsonLine(*report, withSections);
            EXPECT_EQ(text, json::parse(text).dump()) << text;
            EXPECT_EQ(jsonObject(*report, withSections), json::parse(text));
        }
    }
    EXPECT_NE(jsonLine(sectioned, true).find("\"computedChecksum\":null}"), std::string::npos);
    EXPECT_NE(jsonLine(sectioned, true).find("\"size\":18446744073709551615,"), std::string::npos);
    EXPECT_NE(jsonLine(refused, false).find("\"status\":-1,"), std::string::npos);
}

// A line read back nests at most 64 levels, counted by its brackets
// outside strings (a bracket in a string, after an escaped quote too, is
// text); a deeper one is refused before the parser sees it, and so is
// text after a NUL.
TEST(JsonLine, ParsedLinesNestAtMost64Levels)
{
    const auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const auto objects = [](std::size_t depth) {
        std::string text;
        for (std::size_t i = 1; i < depth; ++i)
            text += "{\"a\":";
        text += "{}";
        return text + std::string(depth - 1, '}');
    };
    const std::string bracketsInText = std::string("[\"\\\"") + std::string(100, '[') + "\",\"\\\\\"," +
                                       arrays(63) + "]"; // ["\"[[[...","\\",[[...]]]
    for (const std::string& text : {arrays(64), objects(64), bracketsInText, std::string("[1,{\"b\":[]}]")}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parseJsonLine(text).dump(), text);
    }
    const std::string tooDeep = "nested deeper than 64 levels";
    struct refusedCase {
        std::string text;
        std::string why;
    };
    const std::vector<refusedCase> refused = {
        {arrays(65), tooDeep},
        {objects(65), tooDeep},
        {std::string("[\"\\\\\",") + arrays(64) + "]", tooDeep}, // the string ends after its escaped backslash
        {arrays(200000), tooDeep},
        {std::string("{\"path\":\"a\"}") + '\0' + "{}", "text after a NUL"},
        {"{\"path\":", "not JSON: "},
    };
    for (const refusedCase& c : refused) {
        SCOPED_TRACE(c.text.substr(0, 80));
        try {
            parseJsonLine(c.text);
            ADD_FAILURE() << "read";
        } catch (const jsonLineError& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, c.why.size()), c.why);
        }
    }
}

TEST(JsonLine, CsvRowQuotesAsRfc4180AndLeavesAbsentKeysEmpty)
{
    fileReport r = reportOf(10, imageKind::sectioned, 1);
    // The path has a comma, a quote and a line break: the field must be quoted as a whole, its
    // inner quote doubled and the line break kept as it is.
    r.path = "a,b\"c\nd";
    r.size = 7;
    std::strcpy(r.record.vendor, "Vendor, Inc.");
    EXPECT_EQ(csvHeader(),
              "path,pathBytes,status,verdict,kind,size,imageType,productCode,productCodeText,imageChecksum,"
              "versionShort,versionLong,vendor,product,description,error\r\n");
    // Status 10 gives a verdict with a comma in it, so that field is quoted too. The version word
    // was left zero and still prints as 0x00000000, unlike the empty long version after it.
    EXPECT_EQ(csvRow(r), "\"a,b\"\"c\nd\",,10,\"wrong product, corrupt\",sectioned,7,0,1,,0,0x00000000,,"
                         "\"Vendor, Inc.\",,,\r\n");
    // The byte FF is not valid UTF-8. The path column shows the replacement character U+FFFD (EF
    // BF BD) in its place, and pathBytes keeps the exact bytes in hex, 78ff79.
    fileReport odd = unreadableFile("x\xFFy", "directory loop");
    EXPECT_EQ(csvRow(odd), "x\xEF\xBF\xBDy,78ff79,-1,cannot be read,none,,0,0,,0,,,,,,directory loop\r\n");
}

// A text a spreadsheet would take for a formula (it begins with =, +, -,
// @, a tab or CR) gets a leading quote, inside the field's quotes when it
// has them; a number never does, and a text that only holds such a
// character stays as it is.
TEST(JsonLine, CsvTextsThatBeginAsFormulasGetALeadingQuote)
{
    fileReport texts = reportOf(8, imageKind::fixedHeader, 1, "=1");
    texts.path = "-dash.bin";
    std::strcpy(texts.record.versionLong, "-3+4");
    std::strcpy(texts.record.vendor, "=HYPERLINK(\"http://e.invalid/\",\"open\")");
    std::strcpy(texts.record.product, "+1+2");
    std::strcpy(texts.record.description, "@SUM(1,2)");
    EXPECT_EQ(csvRow(texts), "'-dash.bin,,8,corrupt,fixed-header,,0,1,,0,'=1,'-3+4,"
                             "\"'=HYPERLINK(\"\"http://e.invalid/\"\",\"\"open\"\")\",'+1+2,\"'@SUM(1,2)\",\r\n");
    EXPECT_EQ(csvRow(unreadableFile("\ttab.bin", "-x")), "'\ttab.bin,,-1,cannot be read,none,,0,0,,0,,,,,,'-x\r\n");
    EXPECT_EQ(csvRow(unreadableFile("\rcr.bin", "missing")),
              "\"'\rcr.bin\",,-1,cannot be read,none,,0,0,,0,,,,,,missing\r\n");
    fileReport inside = reportOf(0, imageKind::fixedHeader, 1, "1-2");
    inside.path = "a=b.bin";
    std::strcpy(inside.record.vendor, " =1");
    std::strcpy(inside.record.product, "\t@"); // escaped as \x09@: a backslash first
    EXPECT_EQ(csvRow(inside), "a=b.bin,,0,ok,fixed-header,,0,1,,0,1-2,, =1,\\x09@,,\r\n");
    // From an object as the Python module gives one, a number held as text is a text.
    EXPECT_EQ(csvField(json{{"status", -1}}, "status"), "-1");
    EXPECT_EQ(csvField(json{{"size", "-1"}}, "size"), "'-1");
}

TEST(Summary, VerdictsAreDisjointAndUnreadableFilesHaveNoCodeOrVersion)
{
    summary counts;
    counts.add(reportOf(0, imageKind::named, 0x4B455652, "34.5.67"));
    counts.add(reportOf(10, imageKind::sectioned, 1));
    counts.add(reportOf(2, imageKind::sectioned, 1));
    counts.add(reportOf(8, imageKind::fixedHeader, fileOrderCode("VANL"), "2.1.30"));
    counts.add(reportOf(-1, imageKind::named, 0));
    counts.add(reportOf(-1, imageKind::none, 0));
    EXPECT_EQ(counts.files(), 6u);
    EXPECT_EQ(counts.unreadable(), 2u);
    // Each file falls under one verdict, so these counts add up to the six files.
    EXPECT_EQ(counts.byVerdict(), (labelCounts{{"ok", 1}, {"wrong product", 1}, {"corrupt", 1},
                                               {"wrong product, corrupt", 1}, {"cannot be read", 2}}));
    // Flags overlap: the file with status 10 counts under both wrong product (with status 2) and
    // corrupt (with status 8).
    EXPECT_EQ(counts.byFlag(), (labelCounts{{"wrong product", 2}, {"corrupt", 2}}));
    // A named image whose name failed keeps its kind.
    EXPECT_EQ(counts.byKind(), (labelCounts{{"named", 2}, {"sectioned", 2}, {"fixed-header", 1}, {"none", 1}}));
    // The codes add up to four, not six, because the two unreadable files are left out instead of
    // being counted under code 0.
    EXPECT_EQ(counts.byProductCode(),
              (labelCounts{{"0x00000001", 2}, {"0x4B455652 (KEVR)", 1}, {"0x4C4E4156 (VANL)", 1}}));
    EXPECT_EQ(counts.byVersion(), (labelCounts{{"0x00000000", 2}, {"2.1.30", 1}, {"34.5.67", 1}}));
}

TEST(Summary, CountsTheSameFromReportsAsFromTheirLinesAndReadsBack)
{
    const fileReport reports[] = {
        reportOf(0, imageKind::named, 0x4B455652, "1.2"), reportOf(3, imageKind::fixedHeader, fileOrderCode("VIPE")),
        reportOf(-1, imageKind::none, 0), reportOf(8, imageKind::sectioned, 1)};
    summary fromReports;
    summary fromLines;
    summary merged;
    for (const fileReport& r : reports) {
        fromReports.add(r);
        // This takes the whole way through text, so a value lost in writing or parsing the line
        // would make the two summaries differ.
        fromLines.add(json::parse(jsonLine(r, false)));
        summary one;
        one.add(r);
        // Merging summaries of one file each must equal adding the files to a single summary.
        merged.merge(one);
    }
    EXPECT_EQ(fromReports, fromLines);
    EXPECT_EQ(fromReports, merged);
    EXPECT_EQ(summary::fromJson(json::parse(fromReports.toJson().dump())), fromReports);
    // A line lacking the keys the summary needs is refused with an exception, not counted with
    // defaults.
    EXPECT_THROW(fromLines.add(json{{"path", "x"}}), std::invalid_argument);
    EXPECT_THROW(summary::fromJson(json{{"files", 1}}), std::invalid_argument);
}

// A fixed-header image over the word sum's size limit (its magic and
// product code right, its body a sparse hole): corrupt, the sum not taken,
// and the reason where the sum would be, in the line with the checks only
// and never in the CSV columns.
TEST(Checks, FixedHeaderImageOverTheSizeLimitGivesTheReason)
{
    namespace fs = std::filesystem;
    // The clock's tick count in the name keeps separate runs from sharing a file.
    const fs::path path =
        fs::temp_directory_path() /
        ("fwdesc-over-limit-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
         ".bin");
    {
        std::string header(512, '\0');
        // Eight bytes replace eight, so the header stays 512 bytes long. The escape \x0B ends at
        // R, which is not a hex digit.
        header.replace(0, 8, "\x0BRUNVANL");
        // The temporary stream is closed at the end of this statement, so the header is written
        // out before the file is resized.
        std::ofstream(path, std::ios::binary) << header;
    }
    std::error_code ec;
    // 0x80000000 is 2 GiB. The added part reads as zeros and takes no disk space where the file
    // system supports holes.
    fs::resize_file(path, 0x80000000, ec);
    if (ec)
        GTEST_SKIP() << "no sparse file here: " << ec.message();
    const fileReport r = inspectFile(path.string(), inspectOptions{true});
    fs::remove(path);
    // Equality, not a bit test: it also shows that neither the format nor the product flag was
    // set.
    EXPECT_EQ(r.status, fwStatusCorrupt);
    EXPECT_FALSE(r.wordSum);
    EXPECT_EQ(r.wordSumRefused, "file over the size limit");
    const json line = jsonObject(r, true);
    EXPECT_EQ(line["wordSumRefused"], "file over the size limit");
    EXPECT_FALSE(line.contains("wordSum"));
    // The report still holds the reason; the second argument alone decides whether the line shows
    // it.
    EXPECT_FALSE(jsonObject(r, false).contains("wordSumRefused"));
    EXPECT_EQ(std::find(csvColumns.begin(), csvColumns.end(), "wordSumRefused"), csvColumns.end());
    EXPECT_EQ(std::find(csvColumns.begin(), csvColumns.end(), "wordSum"), csvColumns.end());
}

// A digest that keeps the count of the bytes fed and gives it as its
// result: the layer's own seam for the hash, so that a file is read for it
// as for SHA-256, at the cost of the reading alone.
class countingDigest : public byteDigest {
public:
    explicit countingDigest(std::uint64_t* fed) : fed_(fed) {}
    void update(const void*, std::size_t size) override { *fed_ += size; }
    std::string hexDigest() override { return std::to_string(*fed_) + " bytes"; }

private:
    std::uint64_t* fed_;
};

// Where a sparse file of 2 GiB is cheap to read whole: on a tmpfs a hole
// reads as the zero page, where a disk's file system fills the page cache
// with 2 GiB of zeros (seconds of the kernel's time). /dev/shm when it takes
// a file, else the temporary directory.
std::filesystem::path sparseFilePath(const std::string& stem)
{
    namespace fs = std::filesystem;
    const std::string name =
        stem + "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".bin";
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec) && std::ofstream(fs::path("/dev/shm") / name))
        return fs::path("/dev/shm") / name;
    return fs::temp_directory_path() / name;
}

// 0x7FFFFFFF bytes, the most a call reads of a file, are digested whole;
// a file one byte larger is not digested, and nothing of it is read for
// the digest. (Named images, the rest of each a sparse hole.)
TEST(Digest, AFileOf0x7FFFFFFFBytesIsDigestedAndOneByteMoreIsNot)
{
    namespace fs = std::filesystem;
    struct sizeCase {
        std::uint64_t size;
        std::string sha256;
        std::string sha256Error;
        std::uint64_t fed;
    };
    const std::vector<sizeCase> cases = {
        {0x7FFFFFFF, "2147483647 bytes", "", 2147483647},
        {0x80000000, "", "over 2147483647 bytes, not hashed", 0},
    };
    for (const sizeCase& c : cases) {
        SCOPED_TRACE(c.size);
        const fs::path path = sparseFilePath("fwdesc-digest-bound");
        {
            std::string name = "kevro-a.345-67.X/";
            name.resize(64, '\0');
            std::ofstream(path, std::ios::binary) << name;
        }
        std::error_code ec;
        fs::resize_file(path, c.size, ec);
        if (ec) {
            fs::remove(path);
            GTEST_SKIP() << "no sparse file here: " << ec.message();
        }
        std::uint64_t fed = 0;
        inspectOptions options;
        options.sha256 = [&fed] { return std::make_unique<countingDigest>(&fed); };
        const fileReport r = inspectFile(path.string(), options);
        fs::remove(path);
        EXPECT_EQ(r.kind, imageKind::named);
        EXPECT_EQ(r.size, c.size);
        EXPECT_EQ(r.sha256, c.sha256);
        EXPECT_EQ(r.sha256Error, c.sha256Error);
        EXPECT_EQ(fed, c.fed);
    }
}

} // namespace
} // namespace fwdesc::describing
