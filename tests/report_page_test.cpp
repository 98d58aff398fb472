// The report page's data element: whatever the texts hold, the JSON in it
// cannot end the element or open markup, and reads back unchanged.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <algorithm>

#include "report_page.h"

namespace fwdesc::tool {
namespace {

using json = nlohmann::ordered_json;

std::string dataOf(const std::string& page)
{
    const std::string open = "<script type=\"application/json\" id=\"report-data\">";
    const std::size_t start = page.find(open);
    EXPECT_NE(start, std::string::npos);
    const std::size_t from = start + open.size();
    return page.substr(from, page.find("</script", from) - from);
}

void expectInert(const std::string& text)
{
    for (char c : {'<', '>', '&'})
        EXPECT_EQ(text.find(c), std::string::npos) << c << " in " << text;
    EXPECT_EQ(text.find("\xE2\x80\xA8"), std::string::npos);
    EXPECT_EQ(text.find("\xE2\x80\xA9"), std::string::npos);
}

TEST(ScriptSafeJson, MarkupCharactersAndLineSeparatorsBecomeEscapesThatReadBack)
{
    const std::string hostile[] = {
        "</script><script>alert(1)</script>", "<!-- -->", "<img src=x onerror=alert(2)>",
        "a & b > c", "line\xE2\x80\xA8separator\xE2\x80\xA9paragraph", "caf\xC3\xA9 \xE2\x82\xAC",
    };
    for (const std::string& text : hostile) {
        const json value = {{"path", text}, {"list", {text, 1}}};
        const std::string fromObject = scriptSafeJson(value);
        expectInert(fromObject);
        EXPECT_EQ(json::parse(fromObject), value) << text;
        // JSON text as the tool prints it, UTF-8 left as it is.
        const std::string fromText = scriptSafeJson(value.dump());
        expectInert(fromText);
        EXPECT_EQ(json::parse(fromText), value) << text;
    }
    EXPECT_EQ(scriptSafeJson(std::string("\"\xE2\x80\xA8\"")), "\"\\u2028\"");
    EXPECT_EQ(scriptSafeJson(json("<&>")), "\"\\u003c\\u0026\\u003e\"");
}

TEST(ScriptSafeJson, BytesThatAreNotUtf8BecomeReplacementCharacters)
{
    const std::string safe = scriptSafeJson(json("\xFF<\xC3"));
    expectInert(safe);
    EXPECT_EQ(json::parse(safe).get<std::string>(), "\xEF\xBF\xBD<\xEF\xBF\xBD");
}

// The describe lines back from the page's data, as its script decodes them:
// each row's folder and name, and its record's values under the line's keys.
std::vector<json> decodedLines(const json& data)
{
    std::vector<json> lines;
    for (const json& row : data["rows"]) {
        json line = json::object();
        const json& record = data["records"][row[2].get<std::size_t>()];
        for (const json& key : data["lineKeys"]) {
            if (key == "path") {
                line["path"] = data["folders"][row[0].get<std::size_t>()].get<std::string>() + row[1].get<std::string>();
            } else if (key == "pathBytes") {
                if (row.size() > 3)
                    line["pathBytes"] = row[3];
            } else {
                std::size_t field = 0;
                while (data["fields"][field] != key)
                    ++field;
                if (field < record.size() && record[field].get<long>() >= 0)
                    line[key.get<std::string>()] = data["values"][field][record[field].get<std::size_t>()];
            }
        }
        lines.push_back(line);
    }
    return lines;
}

json file(const std::string& path, int status, const std::vector<std::string>& verdict, std::uint32_t code)
{
    return {{"path", path}, {"status", status}, {"verdict", verdict}, {"kind", "fixed-header"},
            {"productCode", code}, {"productCodeText", "VANL"}, {"versionShort", "1.0"}, {"vendor", "a</script>"}};
}

TEST(ReportPage, HoldsEveryLineInOneDataElementThatReadsBack)
{
    std::vector<json> lines = {
        file("a/b/one.bin", 0, {"ok"}, 0x4C4E4156),
        file("a/b/two.bin", 0, {"ok"}, 0x4C4E4156), // a copy: the same record
        file("a/b/three.bin", 10, {"wrong product", "corrupt"}, 7),
        {{"path", "top-level.bin"}, {"status", -1}, {"verdict", {"cannot be read"}}, {"kind", "none"},
         {"productCode", 0u}, {"versionShort", ""}, {"error", "no such file"}},
        file("c/ï¿½.bin", 8, {"corrupt"}, 0x4C4E4156),
    };
    lines[1]["productCodeText"] = "VANL";
    lines[4]["pathBytes"] = "632fff2e62696e";
    lines[4]["sections"] = json::array({{{"offset", 0}, {"verdict", "ok"}}});
    const reportMeta meta{"fwdesc", "9.9", "2026-01-02T03:04:05Z", "fwdesc report -r a", {"a", "c"}, ""};
    const std::string page = reportPage(lines, meta);
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    const std::string data = dataOf(page);
    expectInert(data);
    const json read = json::parse(data);
    EXPECT_EQ(read["meta"]["version"], "9.9");
    EXPECT_EQ(read["meta"]["roots"], json({"a", "c"}));
    EXPECT_EQ(read["meta"]["commandLine"], "fwdesc report -r a");
    // Keys in any order: a JSON object is a set of names.
    EXPECT_EQ(nlohmann::json::parse(json(decodedLines(read)).dump()), nlohmann::json::parse(json(lines).dump()));
    // Paths share their folders, copies their record.
    EXPECT_EQ(read["folders"], json({"a/b/", "", "c/"}));
    EXPECT_EQ(read["rows"][0][2], read["rows"][1][2]);
    EXPECT_EQ(read["records"].size(), 4u);

    // The headline adds up: three disjoint groups; each file under one verdict.
    EXPECT_EQ(read["headline"], json::parse(R"j([["ok",2],["not ok",2],["cannot be read",1]])j"));
    const json& summary = read["summary"];
    EXPECT_EQ(summary["files"], 5);
    EXPECT_EQ(summary["verdict"],
              json::parse(R"j([["ok",2],["corrupt",1],["wrong product, corrupt",1],["cannot be read",1]])j"));
    EXPECT_EQ(summary["productCode"], json::parse(R"j([["0x4C4E4156 (VANL)",3],["0x00000007 (VANL)",1]])j"));
    // Versions by product code, as many as the product codes count.
    EXPECT_EQ(read["versionsByProduct"],
              json::parse(R"j([["0x4C4E4156 (VANL)","1.0",3],["0x00000007 (VANL)","1.0",1]])j"));

    const json empty = json::parse(dataOf(reportPage({}, reportMeta{})));
    EXPECT_EQ(empty["rows"], json::array());
    EXPECT_EQ(empty["summary"]["files"], 0);
    EXPECT_EQ(empty["headline"], json::parse(R"j([["ok",0],["not ok",0],["cannot be read",0]])j"));
}

TEST(ReportPage, TheCsvColumnsAreGivenAndAFieldThatIsNotItsValuesOwnIsGiven)
{
    const json read = json::parse(dataOf(reportPage({file("x.bin", 10, {"wrong product", "corrupt"}, 1)}, {})));
    EXPECT_EQ(read["csvColumns"].front(), "path");
    EXPECT_NE(std::find(read["csvColumns"].begin(), read["csvColumns"].end(), "verdict"), read["csvColumns"].end());
    std::vector<std::string> csvFields;
    for (const json& name : read["fields"])
        if (name.get<std::string>().rfind("@csv:", 0) == 0)
            csvFields.push_back(name);
    // The verdict's field is its label; every other is its value's own text.
    EXPECT_EQ(csvFields, std::vector<std::string>{"@csv:verdict"});
    std::size_t field = 0;
    while (read["fields"][field] != "@csv:verdict")
        ++field;
    EXPECT_EQ(read["values"][field], json({"wrong product, corrupt"}));
}

// A text that begins as a formula is given with its quote; the path's
// field is made from the row, so copies under such names share a record.
TEST(ReportPage, ATextThatBeginsAsAFormulaIsGivenItsCsvField)
{
    json one = file("-one.bin", 0, {"ok"}, 1);
    one["vendor"] = "=1+2";
    json two = one;
    two["path"] = "@two.bin";
    const json read = json::parse(dataOf(reportPage({one, two}, {})));
    EXPECT_EQ(read["records"].size(), 1u);
    std::map<std::string, json> given;
    for (std::size_t field = 0; field < read["fields"].size(); ++field)
        if (read["fields"][field].get<std::string>().rfind("@csv:", 0) == 0)
            given[read["fields"][field]] = read["values"][field];
    EXPECT_EQ(given, (std::map<std::string, json>{{"@csv:verdict", json({"ok"})}, {"@csv:vendor", json({"'=1+2"})}}));
}

} // namespace
} // namespace fwdesc::tool
