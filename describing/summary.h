// The one summary of many described files: how many there are, and how
// many under each verdict, status bit, kind, product code and short
// version. The report and the census both show this one.
//
//   verdict       disjoint: "ok", each combination of status bits as one
//                 label ("wrong product, corrupt"), "cannot be read"
//   flag          each status bit by name; a file with two counts under both
//   kind          every file, "none" when its kind could not be told
//   productCode   "0x4C4E4156 (VANL)"; files that cannot be read are not counted
//   version       the short version text; not counted for those either
#ifndef FWDESC_DESCRIBING_SUMMARY_H
#define FWDESC_DESCRIBING_SUMMARY_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "describing/facts.h"
#include "describing/inspect_file.h"

namespace fwdesc::describing {

using labelCounts = std::vector<std::pair<std::string, std::uint64_t>>;

class summary {
public:
    // One file, from its report or from its JSON object (jsonObject's, or
    // one read back from a line); both count the same.
    void add(const fileReport& report);
    // Throws std::invalid_argument when the object lacks a needed key.
    void add(const nlohmann::ordered_json& line);
    // Files from the facts kept of them (a census's rows): `files` of them
    // with this status, kind name, product code and its letters (empty when
    // none) and short version.
    void addFacts(int status, const std::string& kind, std::uint32_t productCode, const std::string& letters,
                  const std::string& version, std::uint64_t files = 1)
    {
        add(status, kind, productCodeLabel(productCode, letters), version, files);
    }
    // Adds another summary's counts (of other files) to these.
    void merge(const summary& other);

    std::uint64_t files() const { return files_; }
    // Those that could not be described (status -1).
    std::uint64_t unreadable() const;
    // Each table in its order: verdicts by status (ok first, cannot be read
    // last), flags by bit, kinds in the order named, sectioned,
    // fixed-header, none; product codes and versions by count, most first,
    // then by label. Labels with no file are left out.
    labelCounts byVerdict() const;
    labelCounts byFlag() const;
    labelCounts byKind() const;
    labelCounts byProductCode() const;
    labelCounts byVersion() const;

    // {"files": N, "verdict": [[label, count], ...], "flag": ..., "kind":
    // ..., "productCode": ..., "version": ...}, each table in its order.
    nlohmann::ordered_json toJson() const;
    // The inverse of toJson; throws std::invalid_argument on other data.
    static summary fromJson(const nlohmann::ordered_json& json);

    bool operator==(const summary& other) const;
    bool operator!=(const summary& other) const { return !(*this == other); }

private:
    void add(int status, const std::string& kind, const std::string& productCode,
             const std::string& version, std::uint64_t files = 1);

    std::uint64_t files_ = 0;
    std::map<int, std::uint64_t> statuses_;
    std::map<std::string, std::uint64_t> kinds_;
    std::map<std::string, std::uint64_t> productCodes_;
    std::map<std::string, std::uint64_t> versions_;
};

} // namespace fwdesc::describing

#endif
