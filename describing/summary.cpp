/*
 * Keeps counts of described files in maps keyed by status, kind, product code and version, and
 * derives the ordered tables from them on request. Reports, JSON lines and kept facts all end in
 * one private add, so they are counted by the same rules. Flags are not stored but worked out from
 * the statuses. The JSON form is written from the ordered tables and read back into the maps, with
 * verdict labels matched to statuses again.
 */
#include "describing/summary.h"

#include <algorithm>
#include <stdexcept>

#include "describing/facts.h"

namespace fwdesc::describing {

namespace {

// Every status the library gives: -1, and each OR of the named bits.
std::vector<int> knownStatuses()
{
    std::vector<int> out{fwStatusOk};
    for (int bit : statusBits) {
        // The size is fixed before the inner loop, which grows the vector it reads. With bits a
        // and b the list goes from ok, to ok and a, to ok, a, b and a|b.
        const std::size_t before = out.size();
        for (std::size_t i = 0; i < before; ++i)
            out.push_back(out[i] | bit);
    }
    std::sort(out.begin(), out.end());
    // Being -1 it would sort first, so it is added after the sort.
    out.push_back(fwStatusFailed); // last
    return out;
}

// The map yields labels in order and the stable sort keeps that order among equal counts: a 2, b
// 2, c 5 becomes c, a, b.
labelCounts mostFirst(const std::map<std::string, std::uint64_t>& counts)
{
    labelCounts out(counts.begin(), counts.end());
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

nlohmann::ordered_json tableJson(const labelCounts& counts)
{
    // Made an array from the start, so that an empty table is written as [] and not null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& [label, count] : counts)
        out.push_back({label, count});
    return out;
}

void addTable(const nlohmann::ordered_json& json, const char* name,
              std::map<std::string, std::uint64_t>& into)
{
    if (!json.contains(name) || !json[name].is_array())
        throw std::invalid_argument(std::string("a summary without its \"") + name + "\" table");
    for (const auto& entry : json[name]) {
        // A negative or fractional count is refused. So is one stored as a signed number, which a
        // value built in code from an int would be.
        if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number_unsigned())
            throw std::invalid_argument(std::string("a malformed entry in the \"") + name + "\" table");
        // Adds rather than assigns, so a label that appears twice in the table gets the sum.
        into[entry[0].get<std::string>()] += entry[1].get<std::uint64_t>();
    }
}

// Checks before indexing, since [] on a const object needs the key to exist. The reference
// returned points into the line and lives no longer than it.
const nlohmann::ordered_json& member(const nlohmann::ordered_json& line, const char* key)
{
    if (!line.is_object() || !line.contains(key))
        throw std::invalid_argument(std::string("a description without \"") + key + "\"");
    return line[key];
}

} // namespace

// A failed file still counts in the total, its status and its kind, but has no product code or
// version to count, so those two tables may add up to less than the total.
void summary::add(int status, const std::string& kind, const std::string& productCode,
                  const std::string& version, std::uint64_t files)
{
    files_ += files;
    statuses_[status] += files;
    kinds_[kind] += files;
    if (status != fwStatusFailed) {
        productCodes_[productCode] += files;
        versions_[version] += files;
    }
}

void summary::add(const fileReport& report)
{
    add(report.status, kindName(report.kind), productCodeLabel(report), shortVersionText(report));
}

void summary::add(const nlohmann::ordered_json& line)
{
    const auto& status = member(line, "status");
    const auto& kind = member(line, "kind");
    const auto& code = member(line, "productCode");
    const auto& version = member(line, "versionShort");
    // Status may be negative, so any integer will do, while the product code must be stored as
    // unsigned. All checks come before the counting, so a refused line leaves the summary
    // unchanged.
    if (!status.is_number_integer() || !kind.is_string() || !code.is_number_unsigned() ||
        !version.is_string())
        throw std::invalid_argument("a description whose status, kind, productCode or versionShort is of the wrong type");
    std::string letters;
    if (line.contains("productCodeText")) {
        if (!line["productCodeText"].is_string())
            throw std::invalid_argument("a description whose productCodeText is not a text");
        letters = line["productCodeText"].get<std::string>();
    }
    add(status.get<int>(), kind.get<std::string>(),
        productCodeLabel(code.get<std::uint32_t>(), letters), version.get<std::string>());
}

// Labels not yet known here start at zero and then take the other's count.
void summary::merge(const summary& other)
{
    files_ += other.files_;
    for (const auto& [status, count] : other.statuses_)
        statuses_[status] += count;
    for (const auto& [label, count] : other.kinds_)
        kinds_[label] += count;
    for (const auto& [label, count] : other.productCodes_)
        productCodes_[label] += count;
    for (const auto& [label, count] : other.versions_)
        versions_[label] += count;
}

std::uint64_t summary::unreadable() const
{
    const auto found = statuses_.find(fwStatusFailed);
    return found != statuses_.end() ? found->second : 0;
}

labelCounts summary::byVerdict() const
{
    labelCounts out;
    for (int status : knownStatuses()) {
        const auto found = statuses_.find(status);
        if (found != statuses_.end())
            out.emplace_back(verdictLabel(status), found->second);
    }
    // A status the library never gives (a line from elsewhere): after the
    // known ones, in number order.
    const std::vector<int> known = knownStatuses();
    // The map runs in ascending number order, which gives these their order.
    for (const auto& [status, count] : statuses_)
        if (std::find(known.begin(), known.end(), status) == known.end())
            out.emplace_back(verdictLabel(status), count);
    return out;
}

labelCounts summary::byFlag() const
{
    labelCounts out;
    for (int bit : statusBits) {
        std::uint64_t count = 0;
        for (const auto& [status, files] : statuses_)
            if (status != fwStatusFailed && (status & bit) != 0)
                count += files;
        if (count != 0)
            out.emplace_back(statusBitName(bit), count);
    }
    return out;
}

labelCounts summary::byKind() const
{
    static const imageKind order[] = {imageKind::named, imageKind::sectioned, imageKind::fixedHeader,
                                      imageKind::none};
    labelCounts out;
    // Works on a copy, taking out each kind as it is placed; what remains is a kind name outside
    // the fixed order and follows by count.
    std::map<std::string, std::uint64_t> rest = kinds_;
    for (imageKind kind : order) {
        const auto found = rest.find(kindName(kind));
        if (found != rest.end()) {
            // Copied out before the erase, which invalidates the iterator.
            out.emplace_back(*found);
            rest.erase(found);
        }
    }
    for (const auto& entry : mostFirst(rest))
        out.push_back(entry);
    return out;
}

labelCounts summary::byProductCode() const
{
    return mostFirst(productCodes_);
}

labelCounts summary::byVersion() const
{
    return mostFirst(versions_);
}

nlohmann::ordered_json summary::toJson() const
{
    // The flag table is for readers only: fromJson does not read it, as the verdicts already hold
    // the same facts.
    return {{"files", files_},
            {"verdict", tableJson(byVerdict())},
            {"flag", tableJson(byFlag())},
            {"kind", tableJson(byKind())},
            {"productCode", tableJson(byProductCode())},
            {"version", tableJson(byVersion())}};
}

summary summary::fromJson(const nlohmann::ordered_json& json)
{
    if (!json.is_object() || !json.contains("files") || !json["files"].is_number_unsigned())
        throw std::invalid_argument("a summary without its \"files\" count");
    summary out;
    out.files_ = json["files"].get<std::uint64_t>();
    std::map<std::string, std::uint64_t> verdicts;
    addTable(json, "verdict", verdicts);
    // Labels are not parsed: each known status is turned into its label and looked up, and a match
    // is removed. Anything left over is a verdict no known status has, and is refused.
    for (int status : knownStatuses()) {
        const auto found = verdicts.find(verdictLabel(status));
        if (found != verdicts.end()) {
            out.statuses_[status] = found->second;
            verdicts.erase(found);
        }
    }
    if (!verdicts.empty())
        throw std::invalid_argument("a summary with an unknown verdict: " + verdicts.begin()->first);
    addTable(json, "kind", out.kinds_);
    addTable(json, "productCode", out.productCodes_);
    addTable(json, "version", out.versions_);
    return out;
}

// Flags need no comparing, since they follow from the statuses.
bool summary::operator==(const summary& other) const
{
    return files_ == other.files_ && statuses_ == other.statuses_ && kinds_ == other.kinds_ &&
           productCodes_ == other.productCodes_ && versions_ == other.versions_;
}

} // namespace fwdesc::describing
