/*
 * Redraws a count in place on one stderr line and erases it before other text is written. The
 * constructor settles whether a line may show at all, and drawn_ keeps clear from erasing what was
 * never drawn.
 */
#include "progress_line.h"

#include <cstdio>
#include <cstring>

namespace fwdesc::tool {

bool progressWanted(progressMode mode, bool stderrIsTerminal, const char* term)
{
    switch (mode) {
    case progressMode::always: return true;
    case progressMode::never: return false;
    case progressMode::automatic: break;
    }
    return stderrIsTerminal && (term == nullptr || std::strcmp(term, "dumb") != 0);
}

// A known total of 150 is below the threshold and turns the line off for good; an unknown total
// leaves that choice to update and finish.
progressLine::progressLine(std::optional<std::size_t> total, bool wanted, bool always)
    : total_(total), wanted_(wanted && (always || !total || *total >= threshold)), always_(always)
{
}

void progressLine::clear()
{
    if (wanted_ && drawn_) {
        std::fputs("\r\033[K", stderr);
        drawn_ = false;
    }
}

void progressLine::update(std::size_t done)
{
    // Draws at multiples of 64 and at a known total. With no total and without `always`, the first
    // draw comes at 256, the first multiple past 200.
    if (!wanted_ || (done % 64 != 0 && (!total_ || done != *total_)))
        return;
    if (total_) {
        std::fprintf(stderr, "\r%zu/%zu files described", done, *total_);
    } else {
        if (!always_ && done < threshold)
            return;
        std::fprintf(stderr, "\r%zu files described", done);
    }
    drawn_ = true;
}

void progressLine::finish(std::size_t done)
{
    if (wanted_ && !total_ && (always_ || done >= threshold)) {
        std::fprintf(stderr, "\r%zu files described", done);
        drawn_ = true;
    }
    clear();
}

} // namespace fwdesc::tool
