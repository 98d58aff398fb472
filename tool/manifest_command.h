// `fwdesc manifest PATH...`: records what files are, for `check` to prove
// later: each file's JSON line (as `describe --json` writes it) with its
// size and the SHA-256 of its bytes.
#ifndef FWDESC_TOOL_MANIFEST_COMMAND_H
#define FWDESC_TOOL_MANIFEST_COMMAND_H

#include "file_arguments.h"

namespace CLI {
class App;
}

namespace fwdesc::tool {

struct manifestOptions {
    collectOptions collect; // PATH..., -r, -L, -j, --files-from, -0
};

// Adds `manifest` with its options to `app`; returns it.
CLI::App* addManifestCommand(CLI::App& app, manifestOptions& options);

// Recording is not judging: 0 when every file was described, whatever its
// verdict; 16 when some file could not be opened or read.
int runManifest(const manifestOptions& options);

} // namespace fwdesc::tool

#endif
