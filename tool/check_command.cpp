#include "check_command.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "output.h"
#include "describing/escape_text.h"
#include "describing/json_line.h"

namespace fwdesc::tool {

namespace {

std::string readManifestText(const std::string& name)
{
    return readInputText(name, "manifest");
}

manifestEntry parseLine(const std::string& text, std::size_t number, const std::string& name)
{
    const auto fail = [&](const std::string& why) {
        return manifestError(name + ":" + std::to_string(number) + ": " + why);
    };
    manifestEntry entry;
    entry.line = number;
    try {
        entry.recorded = nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        throw fail(std::string("not JSON: ") + e.what());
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
    entry.withSections = r.contains("sections") || r.contains("stop") || r.contains("wordSum");
    return entry;
}

std::string shownValue(const nlohmann::ordered_json& object, const std::string& key)
{
    return object.contains(key) ? object[key].dump() : "(none)";
}

} // namespace

std::vector<manifestEntry> parseManifest(const std::string& text, const std::string& name)
{
    std::vector<manifestEntry> entries;
    std::size_t number = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        ++number;
        const std::string line = text.substr(start, end - start);
        if (!line.empty())
            entries.push_back(parseLine(line, number, name));
        start = end + 1;
    }
    return entries;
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
    const std::vector<manifestEntry> manifest =
        parseManifest(readManifestText(options.manifest), options.manifest);

    describeSettings settings;
    settings.jobs = options.jobs;
    settings.json = false; // each line is rendered as its manifest line was
    for (const manifestEntry& m : manifest)
        settings.inspect.sections = settings.inspect.sections || m.withSections;
    std::size_t taken = 0;
    const entrySource entries = [&](pathEntry* entry) {
        if (taken == manifest.size())
            return false;
        *entry = {manifest[taken++].path, {}, {}};
        return true;
    };

    bool changed = false;
    bool unreadable = false;
    std::size_t index = 0;
    describeEntries(entries, settings, [&](const describedFile& file) {
        const manifestEntry& m = manifest[index++];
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
