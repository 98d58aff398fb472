// The describing layer's differences between two times of one file: the
// aspects each change names, which of them make a file differ, the text
// and JSON lines they are shown as, and the mirror of every comparison.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "describing/file_difference.h"

namespace fwdesc::describing {
namespace {

using json = nlohmann::ordered_json;

// The expected texts below spell both digests out in full, so a new value must be changed there as
// well. For the comparisons it only matters that the two are unequal.
const char digestA[] = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const char digestB[] = "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752";

// 2027-01-03T12:00:00.123456789Z and 2027-01-03T12:00:05.000000001Z.
constexpr std::int64_t noon = 1798977600123456789;
// The two times lie 4876543212 ns apart. The nine fraction digits 000000001 also check that a
// small remainder is padded with leading zeros when it is written.
constexpr std::int64_t fiveSecondsLater = 1798977605000000001;

// A fixed-header image as a census keeps it: its line's facts and its status.
fileFacts switchImage()
{
    // The digest is left unset, so rows built from these facts alone are judged by size and mtime
    // and show "content (no digest)". The expected texts repeat the size, times, versions and
    // names as literals, so an edit to this sample must be carried into them.
    fileFacts f;
    f.path = "fw/switch.bin";
    f.status = 0;
    f.kind = "fixed-header";
    f.imageType = 1314214411;
    // The text form reads this word from its lowest byte up: 56 41 4E 4C are the letters V A N L.
    // The JSON line writes the same number in decimal, 1280196950.
    f.productCode = 0x4C4E4156;
    f.productCodeText = "VANL";
    f.imageChecksum = 55661;
    f.versionShort = "2.1.30";
    f.versionLong = "2.1.30 build 4512";
    f.vendor = "Sample Vendor Inc.";
    f.product = "Sample Switch 24";
    f.description = "Sample switch firmware";
    f.size = 3513;
    f.mtimeNs = noon;
    f.ctimeNs = noon;
    f.device = 2049;
    f.inode = 131;
    return f;
}

// The facts come in by value and the default is built afresh on each call, so an edit in one row
// cannot reach another. Pass a third argument to start from facts that are already altered, as the
// path test does to keep its odd path on both sides.
fileFacts changed(const std::function<void(fileFacts&)>& change, fileFacts f = switchImage())
{
    change(f);
    return f;
}

// The names are kept in the order of the difference's own list, so comparing the result with a
// row's vector checks the order as well as the set.
std::vector<std::string> aspectNames(const fileDifference& d)
{
    std::vector<std::string> names;
    for (fileAspect aspect : d.aspects)
        names.emplace_back(aspectName(aspect));
    return names;
}

// One row of the table, run in both directions. An empty optional means the file is absent at that
// time. When listed is false the remaining expectations are not looked at, so such rows leave them
// empty.
struct comparison {
    const char* name;
    std::optional<fileFacts> before;
    std::optional<fileFacts> after;
    std::vector<std::string> aspects; // empty for new, removed, or no difference
    bool listed;                      // false: nothing differs
    // May be false while listed is true: a change of metadata alone is still shown, but does not
    // make the file differ.
    bool differs;
    const char* text;       // before -> after
    const char* mirrorText; // after -> before
};

// Each row changes as little as its case needs, so a failure points to one rule. The rows on
// digests belong together: two digests decide about the content, and where either is missing the
// size and mtime decide instead.
std::vector<comparison> comparisons()
{
    const fileFacts base = switchImage();
    // Makes an edit out of a digest. The inner lambda keeps only the pointer, which stays valid
    // because both digests are arrays of static storage.
    const auto withDigest = [](const char* digest) { return [digest](fileFacts& f) { f.sha256 = digest; }; };
    return {
        {"the same facts", base, base, {}, false, false, "", ""},
        {"a digest where there was none", base, changed(withDigest(digestA)), {}, false, false, "", ""},
        {"a size one side does not know", changed([](fileFacts& f) { f.size.reset(); }),
         changed([](fileFacts& f) { f.size = 3515; }), {}, false, false, "", ""},
        {"a new file", std::nullopt, base, {}, true, true,
         "new      fw/switch.bin: ok, 0x4C4E4156 (VANL) 2.1.30",
         "removed  fw/switch.bin: ok, 0x4C4E4156 (VANL) 2.1.30"},
        {"a new file that cannot be read", std::nullopt, changed([](fileFacts& f) {
             // With the code zero and its letters empty, the line still shows all eight hex digits
             // and "(none)". The emptied short version leaves no text behind it.
             f.status = -1;
             f.kind = "none";
             f.productCode = 0;
             f.productCodeText.clear();
             f.versionShort.clear();
         }),
         {}, true, true, "new      fw/switch.bin: cannot be read, 0x00000000 (none)",
         "removed  fw/switch.bin: cannot be read, 0x00000000 (none)"},
        {"the verdict", base, changed([](fileFacts& f) { f.status = 10; }), {"verdict"}, true, true,
         "changed  fw/switch.bin: verdict ok -> wrong product, corrupt",
         "changed  fw/switch.bin: verdict wrong product, corrupt -> ok"},
        {"the kind", base, changed([](fileFacts& f) { f.kind = "named"; }), {"kind"}, true, true,
         "changed  fw/switch.bin: kind fixed-header -> named", "changed  fw/switch.bin: kind named -> fixed-header"},
        {"the short version", base, changed([](fileFacts& f) {
             // Both versions change, yet the expected text shows only the short ones. The long
             // ones appear in the next row, where the short versions are equal and would read
             // "2.1.30 -> 2.1.30".
             f.versionShort = "2.1.31";
             f.versionLong = "2.1.31 build 4600";
         }),
         {"version"}, true, true, "changed  fw/switch.bin: version 2.1.30 -> 2.1.31",
         "changed  fw/switch.bin: version 2.1.31 -> 2.1.30"},
        {"only the long version", base, changed([](fileFacts& f) { f.versionLong = "2.1.30 build 4513"; }),
         {"version"}, true, true, "changed  fw/switch.bin: version 2.1.30 build 4512 -> 2.1.30 build 4513",
         "changed  fw/switch.bin: version 2.1.30 build 4513 -> 2.1.30 build 4512"},
        {"a version where there was none", changed([](fileFacts& f) {
             // Both versions are emptied so that this side has no version at all and is written as
             // "(none)".
             f.versionShort.clear();
             f.versionLong.clear();
         }),
         base, {"version"}, true, true, "changed  fw/switch.bin: version (none) -> 2.1.30",
         "changed  fw/switch.bin: version 2.1.30 -> (none)"},
        {"the product code", base, changed([](fileFacts& f) {
             // Lowest byte first this is 56 49 50 45, the letters VIPE. The product text stays the
             // same but is still written on both sides, because code and product form one aspect.
             f.productCode = 0x45504956;
             f.productCodeText = "VIPE";
         }),
         {"product"}, true, true,
         "changed  fw/switch.bin: product 0x4C4E4156 (VANL) Sample Switch 24 -> 0x45504956 (VIPE) Sample Switch 24",
         "changed  fw/switch.bin: product 0x45504956 (VIPE) Sample Switch 24 -> 0x4C4E4156 (VANL) Sample Switch 24"},
        {"a code without letters and no product text", base, changed([](fileFacts& f) {
             // A code of 1 has no letters, so it is padded to 0x00000001 and followed by "(none)".
             // The empty product text adds nothing after that, not even a space.
             f.productCode = 1;
             f.productCodeText.clear();
             f.product.clear();
         }),
         {"product"}, true, true,
         "changed  fw/switch.bin: product 0x4C4E4156 (VANL) Sample Switch 24 -> 0x00000001 (none)",
         "changed  fw/switch.bin: product 0x00000001 (none) -> 0x4C4E4156 (VANL) Sample Switch 24"},
        {"only the vendor", base, changed([](fileFacts& f) { f.vendor = "Other Vendor"; }), {"product"}, true, true,
         "changed  fw/switch.bin: product 0x4C4E4156 (VANL) Sample Switch 24, vendor Sample Vendor Inc. -> "
         "0x4C4E4156 (VANL) Sample Switch 24, vendor Other Vendor",
         "changed  fw/switch.bin: product 0x4C4E4156 (VANL) Sample Switch 24, vendor Other Vendor -> "
         "0x4C4E4156 (VANL) Sample Switch 24, vendor Sample Vendor Inc."},
        {"other digests: the content, and no metadata beside it", changed(withDigest(digestA)),
         changed([](fileFacts& f) {
             // Both sides have a digest and the digests are unequal, so this is "content". The new
             // size is shown as part of it, and the new mtime and ctime do not add a "metadata"
             // aspect.
             f.sha256 = digestB;
             f.size = 3515;
             f.mtimeNs = f.ctimeNs = fiveSecondsLater;
         }),
         {"content"}, true, true,
         "changed  fw/switch.bin: content 3513 bytes, sha256 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"
         " -> 3515 bytes, sha256 60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752",
         "changed  fw/switch.bin: content 3515 bytes, sha256 60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752"
         " -> 3513 bytes, sha256 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
        {"a new mtime without digests", base, changed([](fileFacts& f) { f.mtimeNs = f.ctimeNs = fiveSecondsLater; }),
         {"content (no digest)"}, true, true,
         "changed  fw/switch.bin: content (no digest) 3513 bytes, mtime 2027-01-03T12:00:00.123456789Z -> "
         "3513 bytes, mtime 2027-01-03T12:00:05.000000001Z",
         "changed  fw/switch.bin: content (no digest) 3513 bytes, mtime 2027-01-03T12:00:05.000000001Z -> "
         "3513 bytes, mtime 2027-01-03T12:00:00.123456789Z"},
        {"a new size where one side has no digest", changed(withDigest(digestA)),
         changed([](fileFacts& f) { f.size = 3515; }), {"content (no digest)"}, true, true,
         "changed  fw/switch.bin: content (no digest) 3513 bytes, mtime 2027-01-03T12:00:00.123456789Z -> "
         "3515 bytes, mtime 2027-01-03T12:00:00.123456789Z",
         "changed  fw/switch.bin: content (no digest) 3515 bytes, mtime 2027-01-03T12:00:00.123456789Z -> "
         "3513 bytes, mtime 2027-01-03T12:00:00.123456789Z"},
        {"times before 1970 and on a leap day, no size known", changed([](fileFacts& f) {
             // The size is unset on both sides, so the text leaves out the byte count and starts
             // at the mtime.
             f.size.reset();
             // One nanosecond before the epoch must give 23:59:59.999999999 of the day before.
             // Division that truncates towards zero would give second 0 and a negative remainder,
             // so the seconds have to be rounded down.
             f.mtimeNs = -1;
         }),
         changed([](fileFacts& f) {
             f.size.reset();
             // The last whole second of 29 February 2024. A calendar conversion that misses the
             // leap day would write 1 March.
             f.mtimeNs = 1709251199000000000;
         }),
         {"content (no digest)"}, true, true,
         "changed  fw/switch.bin: content (no digest) mtime 1969-12-31T23:59:59.999999999Z -> "
         "mtime 2024-02-29T23:59:59.000000000Z",
         "changed  fw/switch.bin: content (no digest) mtime 2024-02-29T23:59:59.000000000Z -> "
         "mtime 1969-12-31T23:59:59.999999999Z"},
        {"touched: the same digest, new times", changed(withDigest(digestA)), changed([](fileFacts& f) {
             // Equal digests settle that the content is the same, so the new mtime counts as
             // metadata. Without digests the same mtime change is "content (no digest)", as an
             // earlier row shows.
             f.sha256 = digestA;
             f.mtimeNs = f.ctimeNs = fiveSecondsLater;
         }),
         {"metadata"}, true, false,
         "changed  fw/switch.bin: metadata mtime 2027-01-03T12:00:00.123456789Z -> 2027-01-03T12:00:05.000000001Z, "
         "ctime 2027-01-03T12:00:00.123456789Z -> 2027-01-03T12:00:05.000000001Z",
         "changed  fw/switch.bin: metadata mtime 2027-01-03T12:00:05.000000001Z -> 2027-01-03T12:00:00.123456789Z, "
         "ctime 2027-01-03T12:00:05.000000001Z -> 2027-01-03T12:00:00.123456789Z"},
        {"the same digest, another size and device", changed(withDigest(digestA)), changed([](fileFacts& f) {
             // The digest outranks the size: 3513 against 3515 bytes is only metadata while the
             // digests agree. The text names just the fields that changed, so the equal times are
             // left out.
             f.sha256 = digestA;
             f.size = 3515;
             f.device = 2050;
         }),
         {"metadata"}, true, false,
         "changed  fw/switch.bin: metadata size 3513 bytes -> 3515 bytes, device 2049 -> 2050",
         "changed  fw/switch.bin: metadata size 3515 bytes -> 3513 bytes, device 2050 -> 2049"},
        {"copied back without digests: the same size and mtime, a new ctime and inode",
         changed([](fileFacts& f) { f.ctimeNs = 951868799999999999; }), changed([](fileFacts& f) {
             // The two ctimes are one nanosecond apart, across the end of 29 February 2000. That
             // year is a leap year although it is divisible by 100, because it is divisible by
             // 400.
             f.ctimeNs = 951868800000000000;
             // Neither side has a digest, but size and mtime agree, so the content counts as
             // unchanged and the ctime and inode are left as metadata.
             f.inode = 4077;
         }),
         {"metadata"}, true, false,
         "changed  fw/switch.bin: metadata ctime 2000-02-29T23:59:59.999999999Z -> 2000-03-01T00:00:00.000000000Z, "
         "inode 131 -> 4077",
         "changed  fw/switch.bin: metadata ctime 2000-03-01T00:00:00.000000000Z -> 2000-02-29T23:59:59.999999999Z, "
         "inode 4077 -> 131"},
        {"metadata beside another aspect", base, changed([](fileFacts& f) {
             // The kind alone makes differs true here; the inode beside it is still reported,
             // after a "; ".
             f.kind = "named";
             f.inode = 4077;
         }),
         {"kind", "metadata"}, true, true, "changed  fw/switch.bin: kind fixed-header -> named; metadata inode 131 -> 4077",
         "changed  fw/switch.bin: kind named -> fixed-header; metadata inode 4077 -> 131"},
        {"several aspects, in their order", base, changed([](fileFacts& f) {
             // The edits run in the reverse of the expected order, so the result must follow the
             // fixed order of the aspects and not the order of the edits. The ctime stays as it
             // was.
             f.mtimeNs = fiveSecondsLater;
             f.vendor = "Other Vendor";
             f.versionShort = "2.1.31";
             f.status = 8;
         }),
         {"verdict", "version", "product", "content (no digest)"}, true, true,
         "changed  fw/switch.bin: verdict ok -> corrupt; version 2.1.30 -> 2.1.31; "
         "product 0x4C4E4156 (VANL) Sample Switch 24, vendor Sample Vendor Inc. -> "
         "0x4C4E4156 (VANL) Sample Switch 24, vendor Other Vendor; "
         "content (no digest) 3513 bytes, mtime 2027-01-03T12:00:00.123456789Z -> "
         "3513 bytes, mtime 2027-01-03T12:00:05.000000001Z",
         "changed  fw/switch.bin: verdict corrupt -> ok; version 2.1.31 -> 2.1.30; "
         "product 0x4C4E4156 (VANL) Sample Switch 24, vendor Other Vendor -> "
         "0x4C4E4156 (VANL) Sample Switch 24, vendor Sample Vendor Inc.; "
         "content (no digest) 3513 bytes, mtime 2027-01-03T12:00:05.000000001Z -> "
         "3513 bytes, mtime 2027-01-03T12:00:00.123456789Z"},
    };
}

// Runs each row forwards and backwards. Swapping the sides must keep the aspects and the differs
// flag, exchange the two halves of the text, and turn a new file into a removed one.
TEST(FileDifference, EachComparisonNamesItsAspectsAndItsMirrorIsTheSame)
{
    for (const comparison& c : comparisons()) {
        SCOPED_TRACE(c.name);
        const std::optional<fileDifference> d = compareFiles(c.before, c.after);
        const std::optional<fileDifference> mirror = compareFiles(c.after, c.before);
        // Asserted, not just expected, because the code below dereferences both optionals. A
        // failed assertion leaves the whole test, so later rows do not run; the trace names the
        // row that stopped it.
        ASSERT_EQ(d.has_value(), c.listed);
        ASSERT_EQ(mirror.has_value(), c.listed);
        if (!c.listed)
            continue;
        EXPECT_EQ(aspectNames(*d), c.aspects);
        EXPECT_EQ(d->differs(), c.differs);
        EXPECT_EQ(differenceText(*d), c.text);
        EXPECT_EQ(differenceObject(*d)["differs"], c.differs);

        EXPECT_EQ(aspectNames(*mirror), c.aspects);
        EXPECT_EQ(mirror->differs(), c.differs);
        EXPECT_EQ(differenceText(*mirror), c.mirrorText);
        // Added and removed trade places when the sides are swapped, while changed is its own
        // mirror.
        const fileChange mirrored = d->change == fileChange::added     ? fileChange::removed
                                    : d->change == fileChange::removed ? fileChange::added
                                                                       : fileChange::changed;
        EXPECT_EQ(mirror->change, mirrored);
        // A side that is absent has no key of its own, and value() then gives a null. For a new
        // file the missing "before" is thus compared with the mirror's missing "after", without a
        // special case.
        const json object = differenceObject(*d);
        const json mirrorObject = differenceObject(*mirror);
        EXPECT_EQ(mirrorObject.value("before", json()), object.value("after", json()));
        EXPECT_EQ(mirrorObject.value("after", json()), object.value("before", json()));
    }
}

TEST(FileDifference, TextWritesThePathAsTheToolDoes)
{
    // A newline would forge a line of its own, ESC would reach the terminal.
    const fileFacts odd = changed([](fileFacts& f) { f.path = std::string("odd\\dir/a\nb\x1b[2J\xff.bin"); });
    // The expected text is a raw string, so its backslashes are real characters of the output. The
    // path's own backslash is doubled, which keeps a name that contains the four characters \x0A
    // apart from one that contains a newline.
    EXPECT_EQ(differenceText(*compareFiles(std::nullopt, odd)),
              R"(new      odd\\dir/a\x0Ab\x1B[2J\xFF.bin: ok, 0x4C4E4156 (VANL) 2.1.30)");
    // Both sides start from the odd facts, because a comparison of unequal paths throws.
    EXPECT_EQ(differenceText(*compareFiles(odd, changed([](fileFacts& f) { f.status = 8; }, odd))),
              R"(changed  odd\\dir/a\x0Ab\x1B[2J\xFF.bin: verdict ok -> corrupt)");
}

TEST(FileDifference, JsonLineCarriesThePathsBytesAndTheLinesTypes)
{
    // The byte FF occurs in no valid UTF-8, so the path's text holds U+FFFD (EF BF BD) in its
    // place, and "pathBytes" gives the true bytes in hex: 61 ff 2e 62 69 6e.
    const fileFacts before = changed([](fileFacts& f) { f.path = "a\xff.bin"; });
    const fileFacts after = changed([](fileFacts& f) {
        f.path = "a\xff.bin";
        // Status 10 is 8 and 2 together. Status 8 alone reads "corrupt" elsewhere in these tests,
        // and 10 gives both "wrong product" and "corrupt".
        f.status = 10;
        f.size = 3515;
        f.mtimeNs = fiveSecondsLater;
        // Only this side gets a digest, so there is no pair to compare and the aspect stays
        // "content (no digest)". The digest is still written in "after", while "before" has no
        // such key.
        f.sha256 = digestB;
    });
    // Comparing the whole string also fixes the order of the keys. The sides carry no image type,
    // checksum, description, ctime, device or inode, so adding a field to them breaks this text.
    EXPECT_EQ(differenceJsonLine(*compareFiles(before, after)),
              "{\"path\":\"a\xEF\xBF\xBD.bin\",\"pathBytes\":\"61ff2e62696e\",\"change\":\"changed\","
              "\"aspects\":[\"verdict\",\"content (no digest)\"],\"differs\":true,"
              "\"before\":{\"status\":0,\"verdict\":[\"ok\"],\"kind\":\"fixed-header\",\"productCode\":1280196950,"
              "\"productCodeText\":\"VANL\",\"versionShort\":\"2.1.30\",\"versionLong\":\"2.1.30 build 4512\","
              "\"vendor\":\"Sample Vendor Inc.\",\"product\":\"Sample Switch 24\",\"size\":3513,"
              "\"mtimeNs\":1798977600123456789},"
              "\"after\":{\"status\":10,\"verdict\":[\"wrong product\",\"corrupt\"],\"kind\":\"fixed-header\","
              "\"productCode\":1280196950,\"productCodeText\":\"VANL\",\"versionShort\":\"2.1.30\","
              "\"versionLong\":\"2.1.30 build 4512\",\"vendor\":\"Sample Vendor Inc.\","
              "\"product\":\"Sample Switch 24\",\"size\":3515,\"mtimeNs\":1798977605000000001,"
              "\"sha256\":\"60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752\"}}");

    // Two names that are one text apart only by their bytes stay apart.
    const fileFacts other = changed([](fileFacts& f) { f.path = "a\xfe.bin"; });
    EXPECT_EQ(differenceObject(*compareFiles(std::nullopt, other))["pathBytes"], "61fe2e62696e");

    // A valid UTF-8 path is its own text; a code without letters has none.
    const fileFacts plain = changed([](fileFacts& f) {
        f.path = "fw/\xc3\xa9t\xc3\xa9.bin";
        f.productCode = 1;
        f.productCodeText.clear();
        // Unset values must leave their keys out of the line, not write them as null. A removed
        // file likewise has no "aspects" and no "after".
        f.size.reset();
        f.mtimeNs.reset();
    });
    EXPECT_EQ(differenceJsonLine(*compareFiles(plain, std::nullopt)),
              "{\"path\":\"fw/\xc3\xa9t\xc3\xa9.bin\",\"change\":\"removed\",\"differs\":true,"
              "\"before\":{\"status\":0,\"verdict\":[\"ok\"],\"kind\":\"fixed-header\",\"productCode\":1,"
              "\"versionShort\":\"2.1.30\",\"versionLong\":\"2.1.30 build 4512\",\"vendor\":\"Sample Vendor Inc.\","
              "\"product\":\"Sample Switch 24\"}}");
}

// Follows the summary text from zero. A difference goes to one of two counts by whether it
// differs, and the metadata clause appears only once its count is above zero.
TEST(FileDifference, CountsTellTheDifferingFromTheMetadataOnly)
{
    const fileDifference added = *compareFiles(std::nullopt, switchImage());
    // Only the inode changes, so this is listed as a difference but does not count as a differing
    // image.
    const fileDifference touched = *compareFiles(switchImage(), changed([](fileFacts& f) { f.inode = 9; }));
    differenceCounts counts;
    EXPECT_EQ(counts.text(), "0 image(s) differ");
    counts.add(touched);
    EXPECT_EQ(counts.text(), "0 image(s) differ, 1 with metadata changed only");
    counts.add(added);
    // The same difference is added again on purpose: the count follows the calls and does not look
    // for repeated paths.
    counts.add(added);
    EXPECT_EQ(counts.text(), "2 image(s) differ, 1 with metadata changed only");
}

TEST(FileDifference, SidesOfOtherPathsAreRefused)
{
    // When both sides are present they must have the same path. A caller that pairs up two
    // censuses has to match them by path first.
    EXPECT_THROW(compareFiles(switchImage(), changed([](fileFacts& f) { f.path = "fw/other.bin"; })),
                 std::invalid_argument);
}

TEST(FileDifference, FactsAreReadFromALinesKeys)
{
    // The tool's line of a fixed-header image, with the status beside it.
    const json line = json::parse(
        "{\"path\":\"a\xEF\xBF\xBD.bin\",\"pathBytes\":\"61ff2e62696e\",\"status\":8,\"verdict\":[\"corrupt\"],"
        "\"kind\":\"fixed-header\",\"size\":9512,\"imageType\":1314214411,\"productCode\":1280196950,"
        "\"productCodeText\":\"VANL\",\"imageChecksum\":27298,\"versionShort\":\"2.1.30\","
        "\"versionLong\":\"2.1.30 build 4512\",\"vendor\":\"Sample Vendor Inc.\",\"product\":\"Sample Switch 24\","
        "\"description\":\"Sample switch firmware\",\"sha256\":\"" + std::string(digestA) + "\","
        "\"mtimeNs\":-5,\"ctimeNs\":1798977600123456789,\"device\":18446744073709551615,\"inode\":131}");
    // "path" holds the replacement character while "pathBytes" holds the real byte, so the bytes
    // must win, or the file's name could not be recovered.
    const fileFacts f = factsFromJson(line);
    EXPECT_EQ(f.path, "a\xff.bin");
    EXPECT_EQ(f.status, 8);
    EXPECT_EQ(f.kind, "fixed-header");
    EXPECT_EQ(f.imageType, 1314214411u);
    EXPECT_EQ(f.productCode, 0x4C4E4156u);
    EXPECT_EQ(f.productCodeText, "VANL");
    EXPECT_EQ(f.imageChecksum, 27298u);
    EXPECT_EQ(f.versionLong, "2.1.30 build 4512");
    EXPECT_EQ(f.description, "Sample switch firmware");
    // The line has no "error" key; a missing text becomes an empty string, unlike the optional
    // numbers, which stay unset.
    EXPECT_EQ(f.error, "");
    EXPECT_EQ(f.size, std::optional<std::uint64_t>(9512));
    EXPECT_EQ(f.mtimeNs, std::optional<std::int64_t>(-5));
    EXPECT_EQ(f.ctimeNs, std::optional<std::int64_t>(1798977600123456789));
    // The largest unsigned 64-bit value must come through exactly. A detour through a signed
    // integer or a double would change it.
    EXPECT_EQ(f.device, std::optional<std::uint64_t>(18446744073709551615u));
    EXPECT_EQ(f.sha256, std::optional<std::string>(digestA));

    // A line of a file that was not opened: no size, no digest, its error.
    const fileFacts unopened = factsFromJson(json::parse(
        R"({"path":"gone.bin","status":-1,"kind":"none","productCode":0,"error":"missing"})"));
    EXPECT_EQ(unopened.path, "gone.bin");
    EXPECT_EQ(unopened.error, "missing");
    EXPECT_FALSE(unopened.size || unopened.mtimeNs || unopened.sha256);

    // One fault per line: no path, no status, a status given as text, half a hex byte, a code of
    // 2^32, which is one too large for 32 bits, a negative size, an mtime of 2^63, which is one
    // past the signed range, a digest that is a number, and an array instead of an object.
    const char* wrong[] = {
        R"({"status":0,"kind":"named"})",
        R"({"path":"a","kind":"named"})",
        R"({"path":"a","status":"0","kind":"named"})",
        R"({"path":"a","pathBytes":"6","status":0,"kind":"named"})",
        R"({"path":"a","status":0,"kind":"named","productCode":4294967296})",
        R"({"path":"a","status":0,"kind":"named","size":-1})",
        R"({"path":"a","status":0,"kind":"named","mtimeNs":9223372036854775808})",
        R"({"path":"a","status":0,"kind":"named","sha256":7})",
        R"(["a"])",
    };
    // Each line must itself be valid JSON: a parse error of the library is not a
    // std::invalid_argument and would fail the check. For the same reason the library's own type
    // errors may not escape from factsFromJson.
    for (const char* text : wrong)
        EXPECT_THROW(factsFromJson(json::parse(text)), std::invalid_argument) << text;
}

} // namespace
} // namespace fwdesc::describing
