// What the describing commands (describe, report) share: the options that
// say which files to describe, and the run over them on the describing
// layer's engine, with the exit bits each file adds.
#ifndef FWDESC_TOOL_FILE_ARGUMENTS_H
#define FWDESC_TOOL_FILE_ARGUMENTS_H

#include <functional>
#include <memory>
#include <string>

#include "describing/file_collection.h"
#include "describing/ordered_describer.h"

namespace CLI {
class App;
}

namespace fwdesc::tool {

using describing::collectOptions;
using describing::describedFile;
using describing::describeSettings;
using describing::fileReport;
using describing::inspectOptions;
using describing::pathEntry;

// Adds the collection options to a command: PATH... (`-` for standard
// input), -r, -L, -j, --files-from and -0.
void addCollectOptions(CLI::App& command, collectOptions& options);

// What each described file adds to the exit status: its status bits, or
// 16 when it could not be described.
int exitBits(const fileReport& report);

// Collects the files as the options say: throws usageError when no path
// and no list was given, or `-` was given both as a path and as the list;
// inputError for a list that cannot be read.
std::unique_ptr<describing::collectedFiles> collectFiles(const collectOptions& options);

// Describes the collected files, visiting each in order; returns the OR of
// exitBits over all files. With `warnOfEmptyTrees`, a path whose walk
// found no file is named on stderr. The files the system refused to open
// for want of descriptors are counted into `lackingDescriptors`, or when
// it is null, told of on stderr at the end (lackOfDescriptorsLine).
int describeCollected(const describing::collectedFiles& files, const describeSettings& settings,
                      const std::function<void(const describedFile&)>& visit, bool warnOfEmptyTrees = true,
                      std::size_t* lackingDescriptors = nullptr);

// The closing line on stderr for `count` files that could not be opened
// for want of descriptors, what to do included; empty for none.
std::string lackOfDescriptorsLine(std::size_t count);

// The stderr line for a file that could not be described, with what to do
// when that is plain: a directory given without -r.
std::string fileErrorLine(const describedFile& file, bool recursive);

} // namespace fwdesc::tool

#endif
