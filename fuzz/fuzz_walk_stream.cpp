// Fuzzes the streamed section walk against the walk over the whole
// contents: on every input, read with chunks, a size limit, a stated
// size, read sizes, interrupted reads and a read error chosen from the
// input, both give the same result and report the same sections in the
// same order.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "fuzz_target.h"
#include "readers/section_walk.h"
#include "scripted_file.h"

namespace {

using namespace fwdesc;

constexpr std::size_t noError = std::numeric_limits<std::size_t>::max();

struct walkSetup {
    streamWalkSettings settings;
    std::uint64_t statedSize;
    std::size_t errorAt;
    std::size_t step;
    std::size_t interruptEvery; // 0: no read interrupted
};

// What a file of `setup` holds for the walk: it asks for bytes up to the
// limit + 1, and one read more to see the end of a file within the limit.
streamContents contentsOf(std::size_t size, const walkSetup& setup)
{
    const std::uint64_t limit = setup.settings.sizeLimit;
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, limit + 1));
    const bool endSeen = size <= limit;
    const bool error = setup.errorAt < wanted || (endSeen && setup.errorAt == size);
    return {setup.statedSize, error ? std::min(setup.errorAt, wanted) : wanted, error};
}

using reportList = std::vector<sectionReport>;

void collect(const sectionReport& report, void* list)
{
    static_cast<reportList*>(list)->push_back(report);
}

bool sameReport(const sectionReport& a, const sectionReport& b)
{
    return a.offset == b.offset && a.storedChecksum == b.storedChecksum && a.length == b.length &&
           a.type == b.type && a.version == b.version && a.computedChecksum == b.computedChecksum &&
           a.checksumComputed == b.checksumComputed && a.fault == b.fault;
}

void compareWalks(const std::uint8_t* data, std::size_t size, const walkSetup& setup)
{
    reportList expectedReports;
    const walkResult expected = walkStreamContents(data, contentsOf(size, setup),
                                                   setup.settings.sizeLimit, collect, &expectedReports);

    test::scriptedFile file;
    file.data.assign(data, data + size);
    if (setup.errorAt != noError)
        file.errorAt = setup.errorAt;
    if (setup.step != noError)
        file.step = setup.step;
    if (setup.interruptEvery != 0)
        for (std::size_t at = 0; at <= size; at += setup.interruptEvery)
            file.breaks.push_back(at);
    fileReader reader = test::readerOf(file);
    reportList streamedReports;
    const walkResult streamed =
        walkSectionStream(reader, setup.statedSize, collect, &streamedReports, setup.settings);

    FUZZ_CHECK(streamed.fault == expected.fault);
    FUZZ_CHECK(streamed.offset == expected.offset);
    FUZZ_CHECK(streamed.size == expected.size);
    FUZZ_CHECK(streamedReports.size() == expectedReports.size());
    for (std::size_t i = 0; i < streamedReports.size(); ++i)
        FUZZ_CHECK(sameReport(streamedReports[i], expectedReports[i]));
    // Good only when every byte was checked and the file is as stated.
    if (streamed.fault == walkFault::none)
        FUZZ_CHECK(size > 0 && setup.statedSize == size && setup.errorAt >= size &&
                   size <= setup.settings.sizeLimit && streamed.offset == size);
}

std::uint64_t hashBytes(const std::uint8_t* data, std::size_t size)
{
    std::uint64_t h = 0xCBF29CE484222325u;
    for (std::size_t i = 0; i < size; ++i)
        h = (h ^ data[i]) * 0x100000001B3u;
    return h;
}

// Takes `n` choices from the hash.
std::size_t pick(std::uint64_t& h, std::size_t n)
{
    h = h * 6364136223846793005u + 1442695040888963407u;
    return static_cast<std::size_t>((h >> 33) % n);
}

walkSetup setupFrom(std::uint64_t& h, std::size_t size)
{
    walkSetup s{defaultStreamWalk, size, noError, noError, 0};
    static const std::size_t chunks[] = {1, 2, 3, 15, 16, 17, 31, 64, 100, 4096};
    s.settings.chunkSize = pick(h, 2) ? chunks[pick(h, std::size(chunks))] : 1 + pick(h, 300);
    switch (pick(h, 5)) {
    case 0: break;
    case 1: s.settings.sizeLimit = size; break;
    case 2: s.settings.sizeLimit = size > 0 ? size - 1 : 0; break;
    default: s.settings.sizeLimit = pick(h, size + 2); break;
    }
    switch (pick(h, 6)) {
    case 0:
    case 1: break;
    case 2: s.statedSize = 0; break;
    case 3: s.statedSize = size + 1; break;
    case 4: s.statedSize = size > 0 ? size - 1 : 0; break;
    default: s.statedSize = pick(h, 2 * size + 2); break;
    }
    if (pick(h, 3) == 0)
        s.errorAt = pick(h, size + 1);
    static const std::size_t steps[] = {1, 7, 64};
    if (pick(h, 2))
        s.step = steps[pick(h, std::size(steps))];
    static const std::size_t interrupts[] = {0, 1, 17, 1000};
    s.interruptEvery = interrupts[pick(h, std::size(interrupts))];
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size)
{
    // A buffer of exactly the input's size: a read past it trips the
    // address sanitizer.
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size == 0 ? 1 : size]);
    if (size > 0)
        std::memcpy(copy.get(), input, size);

    // As a call walks a regular file: its size stated right, nothing failing.
    compareWalks(copy.get(), size, {defaultStreamWalk, size, noError, noError, 0});
    std::uint64_t h = hashBytes(copy.get(), size);
    for (int i = 0; i < 4; ++i)
        compareWalks(copy.get(), size, setupFrom(h, size));
    return 0;
}
