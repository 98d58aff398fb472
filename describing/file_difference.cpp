#include "describing/file_difference.h"

#include <cinttypes>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "describing/escape_text.h"
#include "describing/facts.h"
#include "describing/json_line.h"

namespace fwdesc::describing {

namespace {

using json = nlohmann::ordered_json;

// ---- Reading facts from JSON ---------------------------------------------------

[[noreturn]] void wrongValue(const std::string& key, const char* what)
{
    throw std::invalid_argument("the value of " + key + " is not " + what);
}

const json* member(const json& object, const std::string& key)
{
    const auto found = object.find(key);
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

std::string textOf(const json& value, const std::string& key)
{
    if (!value.is_string())
        wrongValue(key, "a text");
    return value.get<std::string>();
}

std::uint64_t unsignedOf(const json& value, const std::string& key, std::uint64_t largest)
{
    std::uint64_t number = 0;
    if (value.is_number_unsigned())
        number = value.get<std::uint64_t>();
    else if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        number = static_cast<std::uint64_t>(value.get<std::int64_t>());
    else
        wrongValue(key, "a whole number from 0");
    if (number > largest)
        wrongValue(key, "in range");
    return number;
}

std::int64_t signedOf(const json& value, const std::string& key, std::int64_t lowest, std::int64_t largest)
{
    std::int64_t number = 0;
    if (value.is_number_unsigned()) {
        const std::uint64_t u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(largest))
            wrongValue(key, "in range");
        number = static_cast<std::int64_t>(u);
    } else if (value.is_number_integer()) {
        number = value.get<std::int64_t>();
    } else {
        wrongValue(key, "a whole number");
    }
    if (number < lowest || number > largest)
        wrongValue(key, "in range");
    return number;
}

void readText(const json& object, const std::string& key, std::string* out)
{
    if (const json* value = member(object, key))
        *out = textOf(*value, key);
}

void readWord(const json& object, const std::string& key, std::uint32_t* out)
{
    if (const json* value = member(object, key))
        *out = static_cast<std::uint32_t>(unsignedOf(*value, key, 0xFFFFFFFFu));
}

template <typename Integer>
void readKnown(const json& object, const std::string& key, std::optional<Integer>* out)
{
    const json* value = member(object, key);
    if (value == nullptr)
        return;
    if constexpr (std::is_signed_v<Integer>)
        *out = signedOf(*value, key, std::numeric_limits<Integer>::min(), std::numeric_limits<Integer>::max());
    else
        *out = unsignedOf(*value, key, std::numeric_limits<Integer>::max());
}

// ---- Comparing -----------------------------------------------------------------

// A fact one side does not know is compared with nothing.
template <typename T>
bool knownAndDifferent(const std::optional<T>& a, const std::optional<T>& b)
{
    return a && b && *a != *b;
}

bool versionsDiffer(const fileFacts& a, const fileFacts& b)
{
    return a.versionShort != b.versionShort || a.versionLong != b.versionLong;
}

bool productsDiffer(const fileFacts& a, const fileFacts& b)
{
    return a.productCode != b.productCode || a.productCodeText != b.productCodeText || a.vendor != b.vendor ||
           a.product != b.product;
}

bool statusDiffers(const fileFacts& a, const fileFacts& b)
{
    return knownAndDifferent(a.size, b.size) || knownAndDifferent(a.mtimeNs, b.mtimeNs) ||
           knownAndDifferent(a.ctimeNs, b.ctimeNs) || knownAndDifferent(a.device, b.device) ||
           knownAndDifferent(a.inode, b.inode);
}

std::vector<fileAspect> changedAspects(const fileFacts& a, const fileFacts& b)
{
    std::vector<fileAspect> aspects;
    if (a.status != b.status)
        aspects.push_back(fileAspect::verdict);
    if (a.kind != b.kind)
        aspects.push_back(fileAspect::kind);
    if (versionsDiffer(a, b))
        aspects.push_back(fileAspect::version);
    if (productsDiffer(a, b))
        aspects.push_back(fileAspect::product);
    if (a.sha256 && b.sha256) {
        // The digests tell whether the bytes changed; the status beside
        // them is then only the file's metadata.
        if (*a.sha256 != *b.sha256)
            aspects.push_back(fileAspect::content);
        else if (statusDiffers(a, b))
            aspects.push_back(fileAspect::metadata);
    } else if (knownAndDifferent(a.size, b.size) || knownAndDifferent(a.mtimeNs, b.mtimeNs)) {
        // Without a digest, a new size or mtime is taken as new bytes, as
        // a rerun of the census takes it.
        aspects.push_back(fileAspect::contentWithoutDigest);
    } else if (statusDiffers(a, b)) {
        aspects.push_back(fileAspect::metadata);
    }
    return aspects;
}

// ---- Text ----------------------------------------------------------------------

std::string orNone(const std::string& text)
{
    return text.empty() ? "(none)" : text;
}

// UTC, ISO 8601, to the nanosecond. The date from the count of days since
// 1970-01-01 in the proleptic Gregorian calendar (400-year eras of 146,097
// days, each year counted from March so that a leap day ends it).
std::string timeText(std::int64_t ns)
{
    std::int64_t seconds = ns / 1000000000;
    std::int64_t fraction = ns % 1000000000;
    if (fraction < 0) {
        fraction += 1000000000;
        --seconds;
    }
    std::int64_t days = seconds / 86400;
    std::int64_t secondOfDay = seconds % 86400;
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    days += 719468; // from 0000-03-01
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    const std::int64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
    const std::int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char text[96]; // as long as any 64-bit year makes it
    std::snprintf(text, sizeof text, "%04" PRId64 "-%02" PRId64 "-%02" PRId64 "T%02" PRId64 ":%02" PRId64
                  ":%02" PRId64 ".%09" PRId64 "Z",
                  year, month, day, secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60, fraction);
    return text;
}

std::string sizeText(std::uint64_t size)
{
    return std::to_string(size) + " bytes";
}

std::string joined(const std::vector<std::string>& parts, const char* separator)
{
    std::string out;
    for (const std::string& part : parts)
        out += (out.empty() ? "" : separator) + part;
    return out;
}

// A side's known facts among its size, mtime and digest, as one text.
std::string contentText(const fileFacts& f, bool withDigest)
{
    std::vector<std::string> parts;
    if (f.size)
        parts.push_back(sizeText(*f.size));
    if (!withDigest && f.mtimeNs)
        parts.push_back("mtime " + timeText(*f.mtimeNs));
    if (withDigest && f.sha256)
        parts.push_back("sha256 " + *f.sha256);
    return orNone(joined(parts, ", "));
}

std::string productText(const fileFacts& f, bool withVendor)
{
    std::string text = productCodeLabel(f.productCode, f.productCodeText) + " " + orNone(f.product);
    if (withVendor)
        text += ", vendor " + orNone(f.vendor);
    return text;
}

std::string versionText(const fileFacts& f, bool shortText)
{
    return orNone(shortText ? f.versionShort : f.versionLong);
}

// Each status fact that differs, as its name and both values.
std::string metadataText(const fileFacts& b, const fileFacts& a)
{
    std::vector<std::string> parts;
    if (knownAndDifferent(b.size, a.size))
        parts.push_back("size " + sizeText(*b.size) + " -> " + sizeText(*a.size));
    if (knownAndDifferent(b.mtimeNs, a.mtimeNs))
        parts.push_back("mtime " + timeText(*b.mtimeNs) + " -> " + timeText(*a.mtimeNs));
    if (knownAndDifferent(b.ctimeNs, a.ctimeNs))
        parts.push_back("ctime " + timeText(*b.ctimeNs) + " -> " + timeText(*a.ctimeNs));
    if (knownAndDifferent(b.device, a.device))
        parts.push_back("device " + std::to_string(*b.device) + " -> " + std::to_string(*a.device));
    if (knownAndDifferent(b.inode, a.inode))
        parts.push_back("inode " + std::to_string(*b.inode) + " -> " + std::to_string(*a.inode));
    return joined(parts, ", ");
}

std::string aspectText(fileAspect aspect, const fileFacts& b, const fileFacts& a)
{
    std::string detail;
    switch (aspect) {
    case fileAspect::verdict: detail = verdictLabel(b.status) + " -> " + verdictLabel(a.status); break;
    case fileAspect::kind: detail = b.kind + " -> " + a.kind; break;
    case fileAspect::version: {
        const bool shortText = b.versionShort != a.versionShort;
        detail = versionText(b, shortText) + " -> " + versionText(a, shortText);
        break;
    }
    case fileAspect::product: {
        const bool withVendor = b.vendor != a.vendor;
        detail = productText(b, withVendor) + " -> " + productText(a, withVendor);
        break;
    }
    case fileAspect::content: detail = contentText(b, true) + " -> " + contentText(a, true); break;
    case fileAspect::contentWithoutDigest: detail = contentText(b, false) + " -> " + contentText(a, false); break;
    case fileAspect::metadata: detail = metadataText(b, a); break;
    }
    return std::string(aspectName(aspect)) + " " + detail;
}

// ---- JSON ----------------------------------------------------------------------

json sideObject(const fileFacts& f)
{
    json side = json::object();
    side["status"] = f.status;
    side["verdict"] = verdictNames(f.status);
    side["kind"] = f.kind;
    side["productCode"] = f.productCode;
    if (!f.productCodeText.empty())
        side["productCodeText"] = f.productCodeText;
    side["versionShort"] = f.versionShort;
    side["versionLong"] = f.versionLong;
    side["vendor"] = f.vendor;
    side["product"] = f.product;
    if (f.size)
        side["size"] = *f.size;
    if (f.mtimeNs)
        side["mtimeNs"] = *f.mtimeNs;
    if (f.sha256)
        side["sha256"] = *f.sha256;
    return side;
}

} // namespace

const std::vector<std::string> factKeys = {
    "path", "pathBytes", "status", "kind", "imageType", "productCode", "productCodeText", "imageChecksum",
    "versionShort", "versionLong", "vendor", "product", "description", "error", "size", "sha256",
    "mtimeNs", "ctimeNs", "device", "inode"};

fileFacts factsFromJson(const json& object)
{
    if (!object.is_object())
        throw std::invalid_argument("a file's facts are a JSON object");
    fileFacts f;
    if (const json* hex = member(object, "pathBytes")) {
        if (!decodeHexBytes(textOf(*hex, "pathBytes"), &f.path))
            wrongValue("pathBytes", "hex");
    } else if (const json* path = member(object, "path")) {
        f.path = textOf(*path, "path");
    } else {
        throw std::invalid_argument("a file's facts need its path");
    }
    const json* status = member(object, "status");
    const json* kind = member(object, "kind");
    if (status == nullptr || kind == nullptr)
        throw std::invalid_argument("a file's facts need its status and kind");
    f.status = static_cast<int>(
        signedOf(*status, "status", std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    f.kind = textOf(*kind, "kind");
    readWord(object, "imageType", &f.imageType);
    readWord(object, "productCode", &f.productCode);
    readText(object, "productCodeText", &f.productCodeText);
    readWord(object, "imageChecksum", &f.imageChecksum);
    readText(object, "versionShort", &f.versionShort);
    readText(object, "versionLong", &f.versionLong);
    readText(object, "vendor", &f.vendor);
    readText(object, "product", &f.product);
    readText(object, "description", &f.description);
    readText(object, "error", &f.error);
    readKnown(object, "size", &f.size);
    readKnown(object, "mtimeNs", &f.mtimeNs);
    readKnown(object, "ctimeNs", &f.ctimeNs);
    readKnown(object, "device", &f.device);
    readKnown(object, "inode", &f.inode);
    if (const json* digest = member(object, "sha256"))
        f.sha256 = textOf(*digest, "sha256");
    return f;
}

const char* changeName(fileChange change)
{
    switch (change) {
    case fileChange::added: return "new";
    case fileChange::removed: return "removed";
    case fileChange::changed: return "changed";
    }
    return "changed";
}

const char* aspectName(fileAspect aspect)
{
    switch (aspect) {
    case fileAspect::verdict: return "verdict";
    case fileAspect::kind: return "kind";
    case fileAspect::version: return "version";
    case fileAspect::product: return "product";
    case fileAspect::content: return "content";
    case fileAspect::contentWithoutDigest: return "content (no digest)";
    case fileAspect::metadata: return "metadata";
    }
    return "metadata";
}

bool fileDifference::differs() const
{
    if (change != fileChange::changed)
        return true;
    for (fileAspect aspect : aspects)
        if (aspect != fileAspect::metadata)
            return true;
    return false;
}

std::optional<fileDifference> compareFiles(const std::optional<fileFacts>& before,
                                           const std::optional<fileFacts>& after)
{
    if (!before && !after)
        return std::nullopt;
    fileDifference difference;
    difference.before = before;
    difference.after = after;
    if (!before) {
        difference.change = fileChange::added;
        return difference;
    }
    if (!after) {
        difference.change = fileChange::removed;
        return difference;
    }
    if (before->path != after->path)
        throw std::invalid_argument("the two sides of a comparison are of other paths");
    difference.change = fileChange::changed;
    difference.aspects = changedAspects(*before, *after);
    if (difference.aspects.empty())
        return std::nullopt;
    return difference;
}

std::string differenceText(const fileDifference& d)
{
    // As wide as the widest name and a space, so that the paths line up.
    std::string line = changeName(d.change);
    line.resize(9, ' ');
    line += escapeBytes(d.path()) + ": ";
    if (d.change != fileChange::changed) {
        const fileFacts& f = d.after ? *d.after : *d.before;
        return line + verdictLabel(f.status) + ", " + productCodeLabel(f.productCode, f.productCodeText) + " " +
               orNone(f.versionShort);
    }
    std::vector<std::string> details;
    for (fileAspect aspect : d.aspects)
        details.push_back(aspectText(aspect, *d.before, *d.after));
    return line + joined(details, "; ");
}

json differenceObject(const fileDifference& d)
{
    json object = json::object();
    const jsonPathText path = jsonPath(d.path());
    object["path"] = path.text;
    if (!path.bytesHex.empty())
        object["pathBytes"] = path.bytesHex;
    object["change"] = changeName(d.change);
    if (d.change == fileChange::changed) {
        json aspects = json::array();
        for (fileAspect aspect : d.aspects)
            aspects.push_back(aspectName(aspect));
        object["aspects"] = std::move(aspects);
    }
    object["differs"] = d.differs();
    if (d.before)
        object["before"] = sideObject(*d.before);
    if (d.after)
        object["after"] = sideObject(*d.after);
    return object;
}

std::string differenceJsonLine(const fileDifference& difference)
{
    return jsonLine(differenceObject(difference));
}

void differenceCounts::add(const fileDifference& difference)
{
    ++(difference.differs() ? differing : metadataOnly);
}

std::string differenceCounts::text() const
{
    std::string out = std::to_string(differing) + " image(s) differ";
    if (metadataOnly != 0)
        out += ", " + std::to_string(metadataOnly) + " with metadata changed only";
    return out;
}

} // namespace fwdesc::describing
