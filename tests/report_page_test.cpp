// The report page's data element: whatever the texts hold, the JSON in it
// cannot end the element or open markup, and reads back unchanged.
#include <gtest/gtest.h>

#include <string>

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

TEST(ReportPage, HoldsEveryFileInOneDataElementThatReadsBack)
{
    const std::vector<json> files = {
        {{"path", "a</script>"}, {"status", 0}, {"verdict", {"ok"}}},
        {{"path", "b"}, {"status", 8}, {"sections", json::array({{{"offset", 16}}})}},
    };
    const std::string page = reportPage(files, reportInfo{"fwdesc test", "2026-01-02T03:04:05Z"});
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    const std::string data = dataOf(page);
    expectInert(data);
    const json read = json::parse(data);
    EXPECT_EQ(read["meta"]["tool"], "fwdesc test");
    EXPECT_EQ(read["meta"]["generated"], "2026-01-02T03:04:05Z");
    EXPECT_EQ(read["files"], json(files));
    EXPECT_EQ(json::parse(dataOf(reportPage({}, reportInfo{})))["files"], json::array());
}

} // namespace
} // namespace fwdesc::tool
