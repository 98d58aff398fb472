// Fuzzes the readers, the walk and the checksum directly on bytes. Each
// input is copied to the very end of a buffer of its own size, so that any
// read past it trips the address sanitizer.
#include <cstring>
#include <memory>

#include "describe.h"
#include "fuzz_target.h"
#include "checksum/crc.h"
#include "checksum/dispatch.h"
#include "checksum/word_sum.h"
#include "readers/readers.h"
#include "readers/section_walk.h"
#include "scripted_file.h"

namespace {

using namespace fwdesc;

// The walk visits sections back to back from offset 0, stops at the first
// bad one and never reaches past the data.
void fuzzWalk(const std::uint8_t* data, std::size_t size)
{
    std::uint64_t nextOffset = 0;
    const walkResult result = walkSectionData(
        data, size,
        [](const sectionReport& r, void* next) {
            auto* expected = static_cast<std::uint64_t*>(next);
            FUZZ_CHECK(r.offset == *expected);
            if (r.fault == walkFault::none)
                *expected = r.offset + sectionHeaderSize + r.length;
        },
        &nextOffset);
    FUZZ_CHECK(nextOffset <= size);
    FUZZ_CHECK(result.offset <= size);
    if (result.fault == walkFault::none)
        FUZZ_CHECK(result.offset == size && nextOffset == size);
}

// Every checksum and word sum form this CPU runs gives the plain value.
void fuzzForms(const std::uint8_t* data, std::size_t size)
{
    const std::uint32_t start = size >= 4 ? readBigEndian32(data) : 0xFFFFFFFFu;
    const std::uint32_t crc = updateCrcBitwise(data, size, start);
    std::size_t count = 0;
    const crcImplementation* crcs = crcImplementations(&count);
    for (std::size_t i = 0; i < count; ++i)
        if (crcs[i].available())
            FUZZ_CHECK(crcs[i].run(data, size, start) == crc);

    const std::uint16_t sum = sumBlockWordsPlain(data, size, 0);
    const wordSumImplementation* sums = wordSumImplementations(&count);
    for (std::size_t i = 0; i < count; ++i)
        if (sums[i].available())
            FUZZ_CHECK(sums[i].run(data, size, 0) == sum);
}

void fuzzNamed(const std::uint8_t* data, std::size_t size)
{
    if (size < leadTextSize)
        return;
    // Exactly 64 bytes of its own: a read past the lead text is caught.
    std::unique_ptr<char[]> lead(new char[leadTextSize]);
    std::memcpy(lead.get(), data, leadTextSize);
    lead[5] = '\0';
    fwHdr record{};
    const int status = describeNamedImage(*reinterpret_cast<char(*)[leadTextSize]>(lead.get()), &record);
    FUZZ_CHECK(status == 0 || status == -1);
    if (status == 0) {
        // The long version ends within its first 17 bytes.
        FUZZ_CHECK(std::memchr(record.versionLong, 0, 17) != nullptr);
    }
}

// The whole classification on a file holding the bytes, read whole, then
// through reads interrupted and cut short at positions taken from the
// bytes: the same outcome and record.
void fuzzFile(const std::uint8_t* data, std::size_t size)
{
    test::scriptedFile file;
    file.data.assign(data, data + size);
    fileReader reader = test::readerOf(file);
    fwHdr record{};
    const describeOutcome outcome = describeImageSource(reader, &record);
    FUZZ_CHECK(outcome.status >= -1 && outcome.status <= 11);
    FUZZ_CHECK((outcome.status == fwStatusFailed) == (outcome.failure != describeFailure::none));

    test::scriptedFile interrupted;
    interrupted.data = file.data;
    for (std::size_t i = 0; i < size && interrupted.breaks.size() < 8; i += 1 + data[i] * 3u)
        interrupted.breaks.push_back(i);
    interrupted.step = size > 0 ? 1 + data[size - 1] : 0;
    fileReader interruptedReader = test::readerOf(interrupted);
    fwHdr again{};
    const describeOutcome second = describeImageSource(interruptedReader, &again);
    FUZZ_CHECK(second.status == outcome.status && second.failure == outcome.failure);
    FUZZ_CHECK(std::memcmp(&again, &record, sizeof record) == 0);
}

// The classification on a file that cannot go back to its start (a
// pipe): only a named image, judged from the lead bytes alone, can be
// described; every other kind must fail rather than be judged from bytes
// further on.
void fuzzOnePass(const std::uint8_t* data, std::size_t size)
{
    test::scriptedFile file;
    file.data.assign(data, data + size);
    file.failSeeksFrom = 0;
    fileReader reader = test::readerOf(file);
    fwHdr record{};
    const describeOutcome outcome = describeImageSource(reader, &record);
    if (outcome.kind != imageKind::named) {
        FUZZ_CHECK(outcome.status == fwStatusFailed);
        FUZZ_CHECK(size < leadTextSize || outcome.failure == describeFailure::cannotPosition);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size)
{
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size == 0 ? 1 : size]);
    std::uint8_t* data = copy.get();
    if (size > 0)
        std::memcpy(data, input, size);
    fuzzWalk(data, size);
    fuzzForms(data, size);
    fuzzNamed(data, size);
    fuzzFile(data, size);
    fuzzOnePass(data, size);
    return 0;
}
