// The progress line on stderr while many files are described, when
// someone watches.
#ifndef FWDESC_TOOL_PROGRESS_LINE_H
#define FWDESC_TOOL_PROGRESS_LINE_H

#include <cstddef>
#include <optional>

namespace fwdesc::tool {

enum class progressMode { automatic, always, never };

// The progress line's switch: `always`, `never`, or for `automatic` when
// stderr is a terminal and TERM is not `dumb`.
bool progressWanted(progressMode mode, bool stderrIsTerminal, const char* term);

class progressLine {
public:
    static constexpr std::size_t threshold = 200; // files, shown unless always

    // `total` when it is known (a list that comes down a pipe cannot be
    // counted first: the line then shows the files done so far). Shown
    // when `wanted`, and unless `always`, only for `threshold` files or more.
    progressLine(std::optional<std::size_t> total, bool wanted, bool always);
    // Takes the line away, before anything else is written.
    void clear();
    // `done` files have been handed over.
    void update(std::size_t done);
    // All `done` files have been handed over: the last count, when the
    // total was not known, is drawn before the line is cleared.
    void finish(std::size_t done);

private:
    std::optional<std::size_t> total_;
    bool wanted_;
    bool always_;
    bool drawn_ = false;
};

} // namespace fwdesc::tool

#endif
