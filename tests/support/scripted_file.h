// A file held in memory that the library's reader reads (file_reader.h),
// with its faults scripted by position: reads interrupted by a signal and
// cut short, a read error from some byte on, reads of at most so many
// bytes, a file that cannot be positioned, a status that states another
// size or none, a file that never ends. It counts what was asked of it.
// For the tests and the fuzz targets.
#ifndef FWDESC_SCRIPTED_FILE_H
#define FWDESC_SCRIPTED_FILE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "file_reader.h"

namespace fwdesc::test {

struct scriptedFile {
    std::vector<std::uint8_t> data;

    // ---- The script
    // Positions a read passes over: a read that reaches position p is first
    // interrupted (EINTR, nothing delivered), then ends at p (a short
    // read), and the read that starts at p is interrupted once more.
    std::vector<std::uint64_t> breaks;
    std::size_t step = 0;                // when not 0, the most one read delivers
    std::uint64_t errorAt = UINT64_MAX;  // a read at or past this position fails (EIO)
    // A read that would reach errorAt fails as a whole, nothing delivered,
    // as a device fails a request that covers a bad block; else it ends
    // short there.
    bool wholeReadFails = false;
    bool endless = false;                // past `data`, zeros for ever
    std::size_t failSeeksFrom = SIZE_MAX; // seek attempt k and every later one fail (ESPIPE)
    bool statusAvailable = true;
    bool regular = true;
    std::uint64_t statedSize = UINT64_MAX; // the size the status states; UINT64_MAX: data's size

    // ---- What happened
    std::uint64_t position = 0;
    std::size_t reads = 0;        // read attempts, interrupted ones included
    std::size_t interrupts = 0;
    std::uint64_t delivered = 0;  // bytes handed out, over all reads
    std::size_t seekAttempts = 0;
    std::size_t seeks = 0;        // that succeeded
    std::uint64_t lastInterruptedAt = UINT64_MAX;
};

// The calls on a scripted file; the handle points to it.
const fileAccess& scriptedAccess();

inline fileReader readerOf(scriptedFile& file)
{
    return fileReader(scriptedAccess(), &file);
}

} // namespace fwdesc::test

#endif
