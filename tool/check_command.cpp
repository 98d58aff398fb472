/*
 * Describes again each file a manifest names and reports the fields that differ. runCheck hands
 * out paths through a source callback, which parses a manifest line and queues the result; the
 * visitor callback takes the front of that queue for each described file, compares the two and
 * prints the outcome. This pairing holds only while results arrive in the order the paths were
 * handed out. The counters the callbacks keep become the closing messages and the exit status.
 */
#include "check_command.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

#include "describing/escape_text.h"
#include "describing/input_lines.h"
#include "describing/json_line.h"
#include "output.h"
#include "describing/sha256.h"

namespace fwdesc::tool {

namespace {

// An absent key shows as a bare (none), while a recorded string is dumped with its JSON quotes, so
// the two can be told apart.
std::string shownValue(const nlohmann::ordered_json& object, const std::string& key)
{
    return object.contains(key) ? object[key].dump() : "(none)";
}

// A section's field as the text output shows it: its words in hex.
std::string shownSectionValue(const std::string& key, const nlohmann::ordered_json& value)
{
    // Only unsigned numbers under these four keys turn to hex. A negative number or a string, as
    // an edited manifest may hold, falls through to its plain JSON form.
    const bool word = key == "type" || key == "version" || key == "storedChecksum" || key == "computedChecksum";
    if (word && value.is_number_unsigned()) {
        char text[16];
        // Pads to at least eight digits: 26 shows as 0x0000001A.
        std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value.get<std::uint64_t>()));
        return text;
    }
    return value.dump();
}

// The sections one field at a time: `section 2: storedChecksum 0x... -> 0x...`,
// counted from 1, and a section only one side has as a whole.
void compareSections(const nlohmann::ordered_json& was, const nlohmann::ordered_json& now,
                     std::vector<fieldChange>& changes)
{
    // The longer list sets the count, so a section added or lost at the end is still reported:
    // with 2 recorded and 3 now, the third shows as `section 3: (none) -> {...}`.
    const std::size_t count = std::max(was.size(), now.size());
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = "section " + std::to_string(i + 1);
        // The index tests come first because indexing a const JSON array past its end is
        // undefined. An element that is not an object has no fields to compare, so it is shown
        // whole.
        if (i >= was.size() || i >= now.size() || !was[i].is_object() || !now[i].is_object()) {
            changes.push_back({name, i < was.size() ? was[i].dump() : "(none)", i < now.size() ? now[i].dump() : "(none)"});
            continue;
        }
        const auto compare = [&](const std::string& key) {
            const bool inWas = was[i].contains(key);
            const bool inNow = now[i].contains(key);
            // Presence is tested before the values are read: operator[] on a const JSON object
            // must not be given a key it lacks.
            if (inWas && inNow && was[i][key] == now[i][key])
                return;
            changes.push_back({name + ": " + key, inWas ? shownSectionValue(key, was[i][key]) : "(none)",
                               inNow ? shownSectionValue(key, now[i][key]) : "(none)"});
        };
        for (const auto& item : was[i].items())
            compare(item.key());
        // The second pass takes only keys the recorded section lacks, so a field both sides hold
        // is not reported twice.
        for (const auto& item : now[i].items())
            if (!was[i].contains(item.key()))
                compare(item.key());
    }
}

// The two keys stand for one fact, the outcome of hashing, and compareDescriptions turns both on
// or off together.
bool isHashKey(const std::string& key)
{
    return key == "sha256" || key == "sha256Error";
}

// Either key counts. A line recorded with `sha256` whose file now gives `sha256Error` therefore
// shows two changes: the first key going to (none) and the second coming from (none).
bool holdsHash(const nlohmann::ordered_json& line)
{
    return line.contains("sha256") || line.contains("sha256Error");
}

// The file's error as the library's failure tells it: `missing` is a file
// that no longer exists.
bool isMissing(const fileReport& report)
{
    // The failure code alone is too wide, so the error text is tested as well. This ties
    // --ignore-missing to the exact word: if that text changes, missing files are no longer
    // skipped.
    return report.failure == describeFailure::cannotOpen && report.error == "missing";
}

std::string plural(std::size_t count, const char* one, const char* many)
{
    // A count of 1 takes the singular and 0 the plural: "1 image", "0 images".
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

} // namespace

// Checks run from the outside in: the text parses, it is an object, the required keys have the
// right type, and then the path is settled. Each check relies on the ones before it, and a failure
// leaves by a manifestError, which runCheck counts as a malformed line.
manifestEntry parseManifestLine(const std::string& text, std::size_t number, const std::string& name)
{
    // Builds the exception without throwing it, so that each caller's `throw` shows where control
    // ends. The text has the form `NAME:3: not a JSON object`.
    const auto fail = [&](const std::string& why) {
        return manifestError(describing::pathText(name) + ":" + std::to_string(number) + ": " + why);
    };
    manifestEntry entry;
    entry.line = number;
    try {
        entry.recorded = describing::parseJsonLine(text);
    } catch (const describing::jsonLineError& e) {
        throw fail(e.what());
    }
    // Bound as const so that a lookup cannot insert a key: the recorded line is compared later and
    // must stay as it was read.
    const auto& r = entry.recorded;
    if (!r.is_object())
        throw fail("not a JSON object");
    if (!r.contains("path") || !r["path"].is_string())
        throw fail("no \"path\" string");
    // Signed and unsigned integers both pass; a number written as 0.0 is a float and is refused.
    if (!r.contains("status") || !r["status"].is_number_integer())
        throw fail("no \"status\" integer");
    // No path holds a NUL, and one would be opened as the part before it:
    // another file.
    const auto holdsNul = [](const std::string& path) { return path.find('\0') != std::string::npos; };
    entry.path = r["path"].get<std::string>();
    if (holdsNul(entry.path))
        throw fail("the path holds a NUL");
    if (r.contains("pathBytes")) {
        // The decoded bytes replace the text taken from `path`. The type is tested first because
        // get<std::string>() on another type throws a JSON library exception, which is not the
        // manifestError that runCheck catches.
        if (!r["pathBytes"].is_string() || !describing::decodeHexBytes(r["pathBytes"].get<std::string>(), &entry.path))
            throw fail("\"pathBytes\" is not a string of hex digits");
        // Tested again because the bytes just decoded are a new value that the earlier test did
        // not see.
        if (holdsNul(entry.path))
            throw fail("\"pathBytes\" holds a NUL");
    }
    // Comes last so that it judges the path that will be opened, whichever key supplied it.
    if (entry.path.empty())
        throw fail("the path is empty");
    // No key says which options wrote the line, so it is inferred from the keys present. runCheck
    // passes the answer to jsonObject to give the new description the same shape; otherwise the
    // section keys would show up as differences.
    entry.withSections = r.contains("sections") || r.contains("stop") || r.contains("wordSum") ||
                          r.contains("wordSumRefused");
    return entry;
}

std::string shownChange(const fieldChange& change)
{
    // A field inside a section already carries a colon, so only a space follows it: `section 2:
    // version 0x... -> 0x...`. A whole section, `section 3`, has none and gets ": " like an
    // ordinary field.
    const bool section = change.field.rfind("section ", 0) == 0 && change.field.find(':') != std::string::npos;
    return change.field + (section ? " " : ": ") + change.was + " -> " + change.now;
}

std::vector<fieldChange> compareDescriptions(const nlohmann::ordered_json& recorded,
                                             const nlohmann::ordered_json& now)
{
    std::vector<fieldChange> changes;
    const bool hashRecorded = holdsHash(recorded);
    const auto compare = [&](const std::string& key) {
        if (key == "path" || key == "pathBytes")
            return;
        // These rules work one way. A size or hash that only the new description has is ignored,
        // but one that was recorded and is gone now is a change.
        if ((key == "size" && !recorded.contains("size")) || (isHashKey(key) && !hashRecorded))
            return;
        const bool inRecorded = recorded.contains(key);
        const bool inNow = now.contains(key);
        if (inRecorded && inNow && recorded[key] == now[key])
            return;
        // Equal lists have already returned above. If either side lacks the list or holds
        // something else there, the values are shown whole instead.
        if (key == "sections" && inRecorded && inNow && recorded[key].is_array() && now[key].is_array()) {
            compareSections(recorded[key], now[key], changes);
            return;
        }
        changes.push_back({key, shownValue(recorded, key), shownValue(now, key)});
    };
    for (const auto& item : recorded.items())
        compare(item.key());
    for (const auto& item : now.items())
        if (!recorded.contains(item.key()))
            compare(item.key());
    return changes;
}

// The options and callbacks keep references into `options` and write to it during parsing, so it
// must outlive the parse.
CLI::App* addCheckCommand(CLI::App& app, checkOptions& options)
{
    CLI::App* check = app.add_subcommand(
        "check", "Describe the files of a manifest (what manifest wrote) again and compare");
    check->add_option("manifest", options.manifest, "The manifest; - for standard input")->required();
    // The pointer is kept so that --status can exclude this flag: both set the same field, and
    // together the later one would win unnoticed.
    auto* quiet = check->add_flag_callback(
        "-q,--quiet", [&options] { options.output = outputMode::notOk; }, "Print only the files that fail");
    check->add_flag_callback(
             "--status", [&options] { options.output = outputMode::none; },
             "Print nothing; only the exit status tells")
        ->excludes(quiet);
    check->add_flag("--strict", options.strict, "Fail (64) on any malformed manifest line");
    check->add_flag("--ignore-missing", options.ignoreMissing, "Skip files that no longer exist");
    // The range applies to a value the user gives. Without the option, jobs stays 0, so 0 means
    // "not given" and cannot be typed.
    check->add_option("-j,--jobs", options.jobs, "Files described at once (default: cores)")
        ->check(CLI::Range(1u, 1024u));
    return check;
}

int runCheck(const checkOptions& options)
{
    describing::inputLines manifest(options.manifest, "manifest", '\n', describing::maxManifestLine);
    const bool speaks = options.output != outputMode::none;
    describeSettings settings;
    settings.jobs = options.jobs;
    settings.json = false; // each line is rendered as its manifest line was
    // Which lines were written with their checks and their hash is known
    // only as they are read: every file gets both, and each line is
    // compared with what it holds.
    settings.inspect.sections = true;
    settings.inspect.sha256 = describing::makeSha256;
    // The lines taken and not yet compared, in order: no more than the
    // describing window holds. A malformed line is warned about and skipped.
    std::deque<manifestEntry> pending;
    std::size_t malformed = 0;
    // Passes over malformed lines until it has one good line or the manifest ends. Each path
    // handed out has exactly one entry pushed to `pending`. The visitor below pops from the same
    // queue and neither takes a lock, so the two must not run at the same time.
    const describing::entrySource entries = [&](pathEntry* entry) {
        for (;;) {
            std::string line;
            std::size_t number = 0;
            if (!manifest.next(&line, &number))
                return false;
            try {
                // The parse throws before anything is pushed, so a malformed line leaves no entry
                // behind to shift the pairing.
                pending.push_back(parseManifestLine(line, number, options.manifest));
            } catch (const manifestError& e) {
                ++malformed;
                if (speaks) {
                    // Sends out the results written so far, so that the warning follows them when
                    // both streams reach one terminal.
                    flushOut();
                    std::fprintf(stderr, "fwdesc: %s\n", e.what());
                }
                continue;
            }
            *entry = pathEntry{};
            entry->path = pending.back().path;
            return true;
        }
    };

    std::size_t checked = 0;
    std::size_t mismatched = 0;
    std::size_t unreadable = 0;
    std::size_t withoutHash = 0;
    std::size_t lackingDescriptors = 0;
    std::size_t lines = 0;
    describing::describeEntries(entries, settings, [&](const describedFile& file) {
        // Taken off the queue before any return below. If a skipped file left its entry there,
        // each later file would be compared with the wrong line.
        const manifestEntry m = std::move(pending.front());
        pending.pop_front();
        ++lines;
        // A file that already failed when the manifest was written may fail again: it goes to the
        // comparison, where the same status and error count as a match.
        const bool wasDescribed = m.recorded["status"] != fwStatusFailed;
        // Skipped before `checked` is raised, so a manifest whose files are all missing ends as
        // "no file was verified" and not as a success.
        if (options.ignoreMissing && isMissing(file.report))
            return;
        ++checked;
        if (wasDescribed && !holdsHash(m.recorded))
            ++withoutHash;
        const std::string path = describing::pathText(m.path);
        std::string out;
        // This branch and the comparison exclude each other, so a file counts as unreadable or
        // mismatched, not both.
        if (wasDescribed && describing::couldNotBeRead(file.report)) {
            ++unreadable;
            if (describing::lackedDescriptors(file.report))
                ++lackingDescriptors;
            out = path + ": FAILED open or read\n";
            if (speaks) {
                flushOut();
                std::fprintf(stderr, "fwdesc: %s: %s\n", path.c_str(), file.report.error.c_str());
            }
        } else {
            const std::vector<fieldChange> changes =
                compareDescriptions(m.recorded, describing::jsonObject(file.report, m.withSections));
            if (changes.empty()) {
                if (options.output == outputMode::all)
                    writeOut(path + ": OK\n");
                return;
            }
            ++mismatched;
            out = path + ": FAILED\n";
            for (const fieldChange& c : changes)
                out += "  " + shownChange(c) + "\n";
        }
        if (speaks)
            writeOut(out);
    });
    flushOut();

    if (speaks) {
        if (withoutHash != 0)
            std::fprintf(stderr, "fwdesc: %s no hash: only their descriptions were compared\n",
                         plural(withoutHash, "line holds", "lines hold").c_str());
        if (malformed != 0)
            std::fprintf(stderr, "fwdesc: WARNING: %s improperly formatted\n",
                         plural(malformed, "line is", "lines are").c_str());
        if (mismatched != 0)
            std::fprintf(stderr, "fwdesc: WARNING: %zu of %s did NOT match\n", mismatched,
                         plural(checked, "image", "images").c_str());
        if (unreadable != 0)
            std::fprintf(stderr, "fwdesc: WARNING: %s could not be read\n",
                         plural(unreadable, "listed file", "listed files").c_str());
        // The text is empty for a count of 0, so nothing is printed then.
        std::fputs(lackOfDescriptorsLine(lackingDescriptors).c_str(), stderr);
    }
    const std::string name = describing::pathText(options.manifest);
    // `lines` also counts skipped missing files, which separates a manifest without one usable
    // line from one whose files were all skipped. The message appears even under --status.
    if (lines == 0) {
        std::fprintf(stderr, "fwdesc: %s: no well-formed line: not a manifest\n", name.c_str());
        return exitUsage;
    }
    // Decided after the files have been compared and printed; 64 then replaces the bits for
    // differing and unreadable files.
    if (options.strict && malformed != 0)
        return exitUsage;
    if (checked == 0) {
        if (speaks)
            std::fprintf(stderr, "fwdesc: %s: no file was verified\n", name.c_str());
        return exitChanged;
    }
    // The bits are distinct, so one mismatched and one unreadable file give 1 | 16 = 17.
    return (mismatched != 0 ? exitChanged : 0) | (unreadable != 0 ? exitUnreadable : 0);
}

} // namespace fwdesc::tool
