#include "check_command.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

#include "output.h"
#include "describing/escape_text.h"
#include "describing/input_lines.h"
#include "describing/json_line.h"

namespace fwdesc::tool {

namespace {

std::string shownValue(const nlohmann::ordered_json& object, const std::string& key)
{
    return object.contains(key) ? object[key].dump() : "(none)";
}

} // namespace

manifestEntry parseManifestLine(const std::string& text, std::size_t number, const std::string& name)
{
    const auto fail = [&](const std::string& why) {
        return manifestError(describing::escapeBytes(name) + ":" + std::to_string(number) + ": " + why);
    };
    manifestEntry entry;
    entry.line = number;
    // The parser would take a NUL for the end of the text.
    if (text.find('\0') != std::string::npos)
        throw fail("text after a NUL");
    try {
        entry.recorded = nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        // The parser's message quotes the line.
        throw fail("not JSON: " + describing::quotedInput(e.what()));
    }
    const auto& r = entry.recorded;
    if (!r.is_object())
        throw fail("not a JSON object");
    if (!r.contains("path") || !r["path"].is_string())
        throw fail("no \"path\" string");
    if (!r.contains("status") || !r["status"].is_number_integer())
        throw fail("no \"status\" integer");
    entry.path = r["path"].get<std::string>();
    if (r.contains("pathBytes")) {
        if (!r["pathBytes"].is_string() || !describing::decodeHexBytes(r["pathBytes"].get<std::string>(), &entry.path))
            throw fail("\"pathBytes\" is not a string of hex digits");
    }
    if (entry.path.empty())
        throw fail("the path is empty");
    entry.withSections = r.contains("sections") || r.contains("stop") || r.contains("wordSum") ||
                          r.contains("wordSumRefused");
    return entry;
}

std::vector<fieldChange> compareDescriptions(const nlohmann::ordered_json& recorded,
                                             const nlohmann::ordered_json& now)
{
    std::vector<fieldChange> changes;
    const auto compare = [&](const std::string& key) {
        if (key == "path" || key == "pathBytes")
            return;
        const bool inRecorded = recorded.contains(key);
        const bool inNow = now.contains(key);
        if (inRecorded && inNow && recorded[key] == now[key])
            return;
        changes.push_back({key, shownValue(recorded, key), shownValue(now, key)});
    };
    for (const auto& item : recorded.items())
        compare(item.key());
    // A line written before lines carried the file's size still checks:
    // the size is compared when the manifest recorded it.
    for (const auto& item : now.items())
        if (!recorded.contains(item.key()) && item.key() != "size")
            compare(item.key());
    return changes;
}

CLI::App* addCheckCommand(CLI::App& app, checkOptions& options)
{
    CLI::App* check = app.add_subcommand(
        "check", "Describe the files of a manifest (what describe --json wrote) again and compare");
    check->add_option("manifest", options.manifest, "The manifest; - for standard input")->required();
    auto* quiet = check->add_flag_callback(
        "-q,--quiet", [&options] { options.output = outputMode::notOk; }, "Print only the files that differ");
    check->add_flag_callback(
             "--status", [&options] { options.output = outputMode::none; },
             "Print nothing; only the exit status tells")
        ->excludes(quiet);
    check->add_option("-j,--jobs", options.jobs, "Files described at once (default: cores)")
        ->check(CLI::Range(1u, 1024u));
    return check;
}

int runCheck(const checkOptions& options)
{
    describing::inputLines manifest(options.manifest, "manifest", '\n', describing::maxManifestLine);
    describeSettings settings;
    settings.jobs = options.jobs;
    settings.json = false; // each line is rendered as its manifest line was
    // Which lines were written with their checks is known only as they are
    // read: every file gets its checks, and each line shows them or not.
    settings.inspect.sections = true;
    // The lines taken and not yet compared, in order: no more than the
    // describing window holds.
    std::deque<manifestEntry> pending;
    const describing::entrySource entries = [&](pathEntry* entry) {
        std::string line;
        std::size_t number = 0;
        if (!manifest.next(&line, &number))
            return false;
        pending.push_back(parseManifestLine(line, number, options.manifest));
        *entry = pathEntry{};
        entry->path = pending.back().path;
        return true;
    };

    bool changed = false;
    bool unreadable = false;
    describing::describeEntries(entries, settings, [&](const describedFile& file) {
        const manifestEntry m = std::move(pending.front());
        pending.pop_front();
        const nlohmann::ordered_json now = describing::jsonObject(file.report, m.withSections);
        const std::vector<fieldChange> changes = compareDescriptions(m.recorded, now);
        const bool wasDescribed = m.recorded["status"] != fwStatusFailed;
        if (!changes.empty()) {
            if (wasDescribed && file.report.status == fwStatusFailed)
                unreadable = true;
            else
                changed = true;
        }
        if (options.output == outputMode::none || (changes.empty() && options.output == outputMode::notOk))
            return;
        std::string out = describing::escapeBytes(m.path) + (changes.empty() ? ": OK\n" : ": FAILED\n");
        for (const fieldChange& c : changes)
            out += "  " + c.field + ": " + c.was + " -> " + c.now + "\n";
        writeOut(out);
    });
    flushOut();
    return (changed ? exitChanged : 0) | (unreadable ? exitUnreadable : 0);
}

} // namespace fwdesc::tool
