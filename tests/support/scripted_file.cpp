/*
 * Plays a scriptedFile through the reader's calls, so that a test decides where reads break, fail
 * or end. The handle of each call is the scriptedFile itself, and its position ties the calls
 * together: a seek sets it, and the next read starts there and moves it on by what was delivered.
 * A read that is interrupted or fails leaves the position alone, so a retry starts at the same
 * byte.
 */
#include "scripted_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fwdesc::test {

namespace {

std::ptrdiff_t readScripted(void* handle, void* buffer, std::size_t size, int* error)
{
    auto* f = static_cast<scriptedFile*>(handle);
    ++f->reads;
    const std::uint64_t at = f->position;
    std::uint64_t count = size;
    if (f->step != 0)
        count = std::min<std::uint64_t>(count, f->step);
    // The first break this read reaches: interrupted once where it starts,
    // and cut short there.
    for (const std::uint64_t b : f->breaks) {
        if (b < at || b >= at + count)
            continue;
        // With a break at 4, a read of 10 from 0 is interrupted, its retry delivers 4 bytes, and
        // the read at 4 is interrupted once before it passes.
        if (f->lastInterruptedAt != at) {
            f->lastInterruptedAt = at;
            ++f->interrupts;
            *error = EINTR;
            return -1;
        }
        if (b > at)
            count = b - at;
    }
    const std::uint64_t held = f->data.size();
    if (!f->endless)
        count = std::min(count, at < held ? held - at : 0);
    if (at >= f->errorAt || (f->wholeReadFails && at + count > f->errorAt)) {
        *error = EIO;
        return -1;
    }
    // Cannot wrap: a position at or past errorAt has returned above.
    count = std::min(count, f->errorAt - at);
    auto* out = static_cast<std::uint8_t*>(buffer);
    const std::uint64_t fromData = at < held ? std::min(count, held - at) : 0;
    if (fromData > 0)
        std::memcpy(out, f->data.data() + at, static_cast<std::size_t>(fromData));
    if (count > fromData)
        std::memset(out + fromData, 0, static_cast<std::size_t>(count - fromData));
    f->position += count;
    f->delivered += count;
    return static_cast<std::ptrdiff_t>(count);
}

int seekScripted(void* handle, std::uint64_t offset)
{
    auto* f = static_cast<scriptedFile*>(handle);
    if (f->seekAttempts++ >= f->failSeeksFrom)
        return ESPIPE;
    f->position = offset;
    ++f->seeks;
    return 0;
}

int statusOfScripted(void* handle, fileStatus* status)
{
    const auto* f = static_cast<const scriptedFile*>(handle);
    if (!f->statusAvailable)
        return EIO;
    status->regular = f->regular;
    status->directory = false;
    status->size = f->statedSize != UINT64_MAX ? f->statedSize : f->data.size();
    return 0;
}

constexpr fileAccess scriptedCalls{readScripted, seekScripted, statusOfScripted};

} // namespace

const fileAccess& scriptedAccess() { return scriptedCalls; }

} // namespace fwdesc::test
