// A recorded line held to the published schema: the describing layer's
// check on a table of lines, each fault named as the tool names it, the
// schema itself (the installed file, through Debian's jsonschema) taking
// exactly the lines the check takes; and `report --from`, which takes only
// those.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "describing/line_schema.h"
#include "tool_run.h"

namespace fwdesc::test {
namespace {

using json = nlohmann::ordered_json;

// A line of `describe --json --sections --sha256` for a corrupt sectioned image.
const char* const sectionedLine =
    R"({"path":"images/boot.bin","status":8,"verdict":["corrupt"],"kind":"sectioned","size":148,)"
    R"("imageType":1792,"productCode":1,"imageChecksum":305419896,"versionShort":"0x00000001",)"
    R"("versionLong":"","vendor":"","product":"","description":"",)"
    R"("sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
    R"("sections":[{"offset":0,"type":67328,"typeName":"RTOS","length":100,"version":1,"storedChecksum":1,)"
    R"("verdict":"checksum mismatch","computedChecksum":2}],"stop":{"offset":0,"reason":"checksum mismatch"}})";

// The line with `patch` merged in (RFC 7386: null takes a key out).
std::string patched(const char* patch)
{
    // The constant is parsed anew on each call, so a patch starts from the intact line and no case
    // sees another's changes.
    json line = json::parse(sectionedLine);
    // Objects are merged key by key, while arrays and plain values are replaced whole. The patch
    // {"stop":null} removes "stop", {"sections":[]} empties the list, and {"stop":{"reason":""}}
    // would keep the old offset of 0. A value of null, or an object short of a key, therefore has
    // to come from withValue instead.
    line.merge_patch(json::parse(patch));
    return line.dump();
}

// The line with one key's value replaced, null too.
std::string withValue(const char* key, const char* value)
{
    json line = json::parse(sectionedLine);
    // Plain assignment puts the value in as it stands. For "stop", {"offset":1} drops the old
    // "reason" and so reaches the fault about a missing reason; as a merge patch it would leave
    // "checksum mismatch" in place and the line would be good. A null likewise stays as a null
    // under the key.
    line[key] = json::parse(value);
    return line.dump();
}

// One row serves two tests: the fault is compared with the check's own words, and whether it is
// empty says if the schema has to take the line.
struct lineCase {
    // Holds no raw line break: dump() without an indent writes one line and escapes a newline
    // inside a text as \n. The schema test relies on this when it matches cases to line numbers.
    std::string line;
    std::string fault; // empty: a describe line
};

// The tail of a message, shared by the keys that hold 32-bit numbers; the quoted key and a space
// go in front, as in "imageType" followed by this text.
const char* const notAWord = "is not an integer from 0 to 4294967295";
// After C++ unescaping the message shows two backslashes for an escaped backslash, and \xHH for a
// byte.
const char* const notARecordText = "is not a record text as the tool escapes it (printable ASCII, \\\\, \\xHH)";

// The accepted lines come first, then the faulty ones grouped by the rule they break. A row added
// here is tried against both the check and the published schema, so its verdict has to hold for
// both.
std::vector<lineCase> lineCases()
{
    // Copied into a std::string because a string literal and a const char* cannot be joined with
    // +.
    const std::string word = notAWord;
    const std::string recordText = notARecordText;
    // The patches are raw strings, so only JSON unescapes them: \\x0A arrives as the text \x0A and
    // is good, while \\x0a is refused for its lower-case digit. Status 11 is 8+2+1 and passes; 12
    // is 8+4 and fails on the 4. Status 9 with the verdict "ok" passes, since the rows tie the
    // verdict to the status only for 0 and -1. A row that patches only the status keeps the base
    // line's "corrupt", which is why {"status":0} ends in a verdict fault.
    return {
        // Lines as odd as the schema allows.
        {sectionedLine, ""},
        {patched(R"({"sections":[],"stop":null,"sha256":null,"size":null})"), ""},
        {patched(R"({"size":18446744073709551615,"stop":{"offset":18446744073709551615,"reason":""}})"), ""},
        {patched(R"({"status":11,"verdict":["cannot be read","ok","corrupt","bad format","wrong product"]})"), ""},
        {patched(R"({"status":9,"verdict":["ok"],"kind":"none"})"), ""},
        {patched(R"({"status":0,"verdict":["ok"],"kind":"fixed-header","wordSum":65535,"wordSumRefused":""})"), ""},
        {patched(R"({"status":-1,"verdict":["cannot be read"],"error":"x","sha256Error":"y","size":0})"), ""},
        {patched(R"({"path":"a\"<&\n\u2028\ufffd","pathBytes":"00ff","productCodeText":" ~<&"})"), ""},
        {patched(R"({"vendor":"\\\\ \\x0A ~<&\"","product":"\\x00","versionShort":"","imageType":4294967295})"), ""},
        {withValue("sections", R"([{"offset":0,"type":0,"typeName":"","length":4294967295,"version":0,)"
                               R"("storedChecksum":0,"verdict":"","computedChecksum":null}])"),
         ""},
        // The status table.
        {patched(R"({"status":256})"), "\"status\" is not -1 or an OR of 1, 2 and 8"},
        {patched(R"({"status":128})"), "\"status\" is not -1 or an OR of 1, 2 and 8"},
        {patched(R"({"status":-2})"), "\"status\" is not -1 or an OR of 1, 2 and 8"},
        {patched(R"({"status":4})"), "\"status\" is not -1 or an OR of 1, 2 and 8"},
        {patched(R"({"status":12})"), "\"status\" is not -1 or an OR of 1, 2 and 8"},
        {patched(R"({"status":"8"})"), "\"status\" is not -1 or an OR of 1, 2 and 8"},
        // The verdict's names.
        {patched(R"({"verdict":"corrupt"})"), "\"verdict\" is not a list of one verdict name or more"},
        {patched(R"({"verdict":[]})"), "\"verdict\" is not a list of one verdict name or more"},
        {patched(R"({"verdict":["corrupt","fine"]})"), "\"verdict\" holds what is not a verdict name"},
        {patched(R"({"verdict":[8]})"), "\"verdict\" holds what is not a verdict name"},
        {patched(R"({"verdict":["corrupt","corrupt"]})"), "\"verdict\" names a verdict twice"},
        {patched(R"({"kind":"Named"})"), "\"kind\" is not named, sectioned, fixed-header or none"},
        // Numbers.
        {patched(R"({"size":-1})"), "\"size\" is not an integer from 0"},
        {patched(R"({"size":1.5})"), "\"size\" is not an integer from 0"},
        {patched(R"({"size":"148"})"), "\"size\" is not an integer from 0"},
        {patched(R"({"imageType":4294967296})"), "\"imageType\" " + word},
        {patched(R"({"productCode":-1})"), "\"productCode\" " + word},
        {patched(R"({"imageChecksum":true})"), "\"imageChecksum\" " + word},
        {patched(R"({"wordSum":65536})"), "\"wordSum\" is not an integer from 0 to 65535"},
        {withValue("size", "null"), "\"size\" is not an integer from 0"},
        // Texts.
        {patched(R"({"vendor":"a\nb"})"), "\"vendor\" " + recordText},
        {patched(R"({"product":"\\q"})"), "\"product\" " + recordText},
        {patched(R"({"description":"\\x0a"})"), "\"description\" " + recordText},
        {patched(R"({"versionLong":"\\x4"})"), "\"versionLong\" " + recordText},
        {patched(R"({"versionShort":"\u00e9"})"), "\"versionShort\" " + recordText},
        {patched(R"({"vendor":5})"), "\"vendor\" " + recordText},
        {patched(R"({"productCodeText":"VAN"})"), "\"productCodeText\" is not four printable letters"},
        {patched(R"({"productCodeText":"\u00e9\u00e9"})"), "\"productCodeText\" is not four printable letters"},
        {patched(R"({"pathBytes":"00FF"})"), "\"pathBytes\" is not bytes in lower-case hex"},
        {patched(R"({"pathBytes":"0ff"})"), "\"pathBytes\" is not bytes in lower-case hex"},
        {patched(R"({"pathBytes":""})"), "\"pathBytes\" is not bytes in lower-case hex"},
        {patched(R"({"sha256":"0123"})"), "\"sha256\" is not 64 lower-case hex digits"},
        {patched(R"({"sha256":null,"sha256Error":""})"), "\"sha256Error\" is not a text that is not empty"},
        {patched(R"({"path":""})"), "\"path\" is not a text that is not empty"},
        {patched(R"({"wordSumRefused":0})"), "\"wordSumRefused\" is not a text"},
        // The checks' shapes.
        {patched(R"({"sections":{}})"), "\"sections\" is not a list"},
        {patched(R"({"sections":[1]})"), "\"sections\" entry 1 is not an object"},
        {withValue("sections", R"([{"offset":0,"type":1,"typeName":"RTOS","length":1,"version":1,)"
                               R"("storedChecksum":1,"verdict":"ok","computedChecksum":1},{"offset":1}])"),
         "\"sections\" entry 2 has no \"type\""},
        {withValue("sections", R"([{"offset":-1,"type":1,"typeName":"RTOS","length":1,"version":1,)"
                               R"("storedChecksum":1,"verdict":"ok","computedChecksum":1}])"),
         "\"sections\" entry 1 has an \"offset\" that is not an integer from 0"},
        {withValue("sections", R"([{"offset":0,"type":1,"typeName":"RTOS","length":4294967296,"version":1,)"
                               R"("storedChecksum":1,"verdict":"ok","computedChecksum":1}])"),
         "\"sections\" entry 1 has a \"length\" that is not an integer from 0 to 4294967295"},
        {withValue("sections", R"([{"offset":0,"type":1,"typeName":"RTOS","length":1,"version":1,)"
                               R"("storedChecksum":1,"verdict":"ok","computedChecksum":"2"}])"),
         "\"sections\" entry 1 has a \"computedChecksum\" that is not null or an integer from 0 to 4294967295"},
        {withValue("sections", R"([{"offset":0,"type":1,"typeName":null,"length":1,"version":1,)"
                               R"("storedChecksum":1,"verdict":"ok","computedChecksum":1}])"),
         "\"sections\" entry 1 has a \"typeName\" that is not a text"},
        {withValue("sections", R"([{"offset":0,"type":1,"typeName":"RTOS","length":1,"version":1,)"
                               R"("storedChecksum":1,"verdict":"ok","computedChecksum":1,"note":1}])"),
         "\"sections\" entry 1 has an unknown key \"note\""},
        {patched(R"({"stop":[]})"), "\"stop\" is not an object"},
        {withValue("stop", R"({"offset":1})"), "\"stop\" has no \"reason\" text"},
        {withValue("stop", R"({"offset":"1","reason":"x"})"), "\"stop\" has no \"offset\" integer from 0"},
        {withValue("stop", R"({"offset":1,"reason":"x","at":2})"), "\"stop\" has an unknown key \"at\""},
        // Keys.
        {patched(R"({"note":"x"})"), "an unknown key \"note\""},
        {patched(R"({"vendor":null})"), "no \"vendor\""},
        {patched(R"({"verdict":null})"), "no \"verdict\""},
        {"[1]", "not a JSON object"},
        // What the status says of the rest.
        {patched(R"({"status":-1,"verdict":["cannot be read"]})"), "status -1 without an \"error\""},
        {patched(R"({"status":-1,"error":"x"})"), "status -1 with a verdict other than [\"cannot be read\"]"},
        {patched(R"({"error":"missing"})"), "an \"error\" with a status other than -1"},
        {patched(R"({"status":0})"), "status 0 with a verdict other than [\"ok\"]"},
        {patched(R"({"status":0,"verdict":["ok","corrupt"]})"), "status 0 with a verdict other than [\"ok\"]"},
    };
}

// The numbers of the lines the published schema refuses, from the
// validator's `line N: ...` reports.
std::set<std::size_t> linesTheSchemaRefuses(const std::string& lines)
{
    const std::string path = scratch().path("schema-cases.jsonl");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the validator opens it.
    std::ofstream(path, std::ios::binary) << lines;
    // popen hands the text to a shell, hence the quoting of each path. Standard error is folded
    // into standard output, so reports on either stream reach the pipe.
    const std::string command = "/usr/bin/python3 " + quoted(FWDESC_VALIDATOR_PATH) + " " +
                                quoted(FWDESC_SCHEMA_PATH) + " " + quoted(path) + " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    std::set<std::size_t> refused;
    // An empty set cannot pass for success: the caller expects the faulty rows' numbers, so a
    // validator that does not start or prints no reports fails the comparison.
    if (pipe == nullptr)
        return refused;
    char text[4096];
    // A report longer than the buffer comes in several pieces; a later piece counts only if it too
    // begins like a report.
    while (std::fgets(text, sizeof text, pipe) != nullptr) {
        std::size_t number = 0;
        // Output that does not start with "line" and a number, such as a Python traceback,
        // converts nothing and is passed over. Several reports on one line leave a single entry in
        // the set.
        if (std::sscanf(text, "line %zu:", &number) == 1)
            refused.insert(number);
    }
    // Waits for the validator to end. Its exit status is not used; the numbers collected are the
    // whole result.
    pclose(pipe);
    return refused;
}

TEST(LineSchema, EachRuleOfTheSchemaIsCheckedAndNamed)
{
    // The whole message is compared, not a part of it, so a change of wording in the check has to
    // be made in the table too. An empty result means the line was taken. A failing row does not
    // stop the ones after it.
    for (const lineCase& c : lineCases())
        EXPECT_EQ(describing::lineSchemaFault(json::parse(c.line)), c.fault) << c.line;
}

TEST(LineSchema, ThePublishedSchemaTakesTheLinesTheCheckTakes)
{
    std::string lines;
    std::set<std::size_t> faulty;
    const std::vector<lineCase> cases = lineCases();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        lines += cases[i].line + "\n";
        if (!cases[i].fault.empty())
            faulty.insert(i + 1);
    }
    // Equality catches both directions: a good line the schema refuses is an extra number, and a
    // faulty line it takes is a missing one.
    EXPECT_EQ(linesTheSchemaRefuses(lines), faulty);
}

// Integers as the tool writes them: the schema would take 8.0 for 8, the
// check does not, nor a number past 64 bits.
TEST(LineSchema, AnIntegerIsOneWrittenAsAnInteger)
{
    // Kept out of lineCases() because there each fault must be one the schema finds as well, and
    // for 8.0 the two differ.
    EXPECT_EQ(describing::lineSchemaFault(json::parse(patched(R"({"status":8.0})"))),
              "\"status\" is not -1 or an OR of 1, 2 and 8");
    // This is 2^64, one more than the largest size the table accepts. The JSON library cannot hold
    // it as a 64-bit integer and parses it as a floating-point number.
    EXPECT_EQ(describing::lineSchemaFault(json::parse(patched(R"({"size":18446744073709551616})"))),
              "\"size\" is not an integer from 0");
}

// report --from takes only describe lines: any other is named with its
// number and left out, and the exit status is made of the lines it took.
TEST(LineSchema, ReportFromLeavesOutWhatTheSchemaRefuses)
{
    const std::string manifest = scratch().path("odd-statuses.jsonl");
    // Only the fourth line is good: its status 2 comes with a known verdict name. In the last one
    // the patch turns the list of sections into an object.
    std::ofstream(manifest, std::ios::binary)
        << patched(R"({"status":256})") << "\n"
        << patched(R"({"status":128})") << "\n"
        << patched(R"({"status":-2})") << "\n"
        << patched(R"({"status":2,"verdict":["wrong product"]})") << "\n"
        << patched(R"({"verdict":"corrupt"})") << "\n"
        << patched(R"({"sections":{"offset":0}})") << "\n";
    const toolRun run = runTool({"report", "--from", manifest, "-o", scratch().path("odd-statuses.html")});
    EXPECT_EQ(run.exitStatus, 2) << run.err;
    // The texts start at the file's name, leaving out the scratch folder before it. Those ending
    // in a newline also pin where the message stops.
    for (const char* expected :
         {"odd-statuses.jsonl:1: \"status\" is not -1 or an OR of 1, 2 and 8\n",
          "odd-statuses.jsonl:2: \"status\" is not -1", "odd-statuses.jsonl:3: \"status\" is not -1",
          "odd-statuses.jsonl:5: \"verdict\" is not a list", "odd-statuses.jsonl:6: \"sections\" is not a list\n"})
        EXPECT_NE(run.err.find(expected), std::string::npos) << expected << "\n" << run.err;
    // The good line must not be reported, or it would have been both taken and complained about.
    EXPECT_EQ(run.err.find(":4:"), std::string::npos) << run.err;
    // The page holds the one line taken.
    EXPECT_NE(run.err.find(": 1 files, 0 could not be described"), std::string::npos) << run.err;

    // Opening the file again truncates it, so the manifest now holds a single line, and that one
    // is refused.
    std::ofstream(manifest, std::ios::binary) << patched(R"({"status":256})") << "\n";
    // With no line taken there is no status to pass on. 64 shares no bit with 1, 2 or 8, so it
    // cannot be mistaken for a verdict on an image.
    EXPECT_EQ(runTool({"report", "--from", manifest, "-o", scratch().path("odd-statuses.html")}).exitStatus, 64);
}

} // namespace
} // namespace fwdesc::test
