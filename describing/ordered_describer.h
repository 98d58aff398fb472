// Describes many files on several threads and hands each result over in
// list order, on the calling thread, holding a bounded window of files
// however long the list. It owns cancellation: the caller's check for an
// interruption runs on the calling thread while it waits, and stops the
// run promptly.
#ifndef FWDESC_DESCRIBING_ORDERED_DESCRIBER_H
#define FWDESC_DESCRIBING_ORDERED_DESCRIBER_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "describing/file_collection.h"
#include "describing/inspect_file.h"
#include "describing/tree_walk.h"

namespace fwdesc::describing {

// One described file: the entry, what inspecting it found, and its JSON
// object (with the checks when asked).
struct describedFile {
    pathEntry entry;
    fileReport report;
    nlohmann::ordered_json json; // null unless describeSettings::json
    std::string text;            // what describeSettings::render made of it
};

// Describes one entry as every front end does: opened where the walk found
// it, and reported unreadable when the walk already knows it is, or when
// it is no longer what its directory's listing said.
fileReport describeEntry(const pathEntry& entry, const inspectOptions& options);

// The seams the describing threads go through, so that tests can make
// them fail: describing one entry, and starting one thread.
struct describeSeams {
    std::function<fileReport(const pathEntry&, const inspectOptions&)> inspect = describeEntry;
    std::function<std::thread(std::function<void()>)> startThread = [](std::function<void()> work) {
        return std::thread(std::move(work));
    };
};

// The run was stopped because `describeSettings::interrupted` said so.
struct describeInterrupted : std::runtime_error {
    describeInterrupted() : std::runtime_error("interrupted") {}
};

// How often, at least, the calling thread asks whether to stop while it
// waits for the next result.
constexpr std::chrono::milliseconds interruptPollInterval{50};

struct describeSettings {
    inspectOptions inspect;
    unsigned jobs = 0; // 0: one thread a core
    // The files taken from the source and not yet visited, at most: those
    // being described and those described and waiting for their turn.
    // 0: 128 a thread; never fewer than one a thread. Whatever the
    // window, the entries out are from at most half the descriptor
    // budget's directories (descriptorBudget, tree_walk.h).
    std::size_t window = 0;
    bool json = true; // give each file its JSON object (on the describing thread)
    // When set, run on the describing thread after the JSON object is made
    // (if `json`): its result becomes the file's `text`, and the object and
    // the report's walk trace are dropped. The visit, on the calling
    // thread, then has only the text to write.
    std::function<std::string(const describedFile&)> render;
    // When set, asked on the calling thread about every
    // interruptPollInterval, between files and while it waits (never more
    // often); true stops the run: no more entries are taken, those being
    // described are finished, the threads are joined and
    // describeInterrupted is thrown.
    std::function<bool()> interrupted;
    describeSeams seams;
};

// Describes the entries on up to `jobs` threads and calls `visit` for each
// on the calling thread, in list order. The calling thread alone takes the
// entries from the source, as the describing threads need them and no
// more than `window` ahead of the one visited. An exception while
// describing one file becomes that file's failure; a thread that cannot be
// started leaves the work to those that could (at worst the calling
// thread). An exception thrown by `visit` stops the run and is rethrown
// once the threads are joined; one thrown by the source ends the list
// there, and is rethrown once the files before it are visited.
void describeEntries(const entrySource& entries, const describeSettings& settings,
                     const std::function<void(const describedFile&)>& visit);
void describeEntries(const std::vector<pathEntry>& entries, const describeSettings& settings,
                     const std::function<void(const describedFile&)>& visit);

} // namespace fwdesc::describing

#endif
