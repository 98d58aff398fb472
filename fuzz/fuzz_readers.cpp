// Fuzzes the readers, the walk and the checksum directly on bytes. Each
// input is copied to the very end of a buffer of its own size, so that any
// read past it trips the address sanitizer.
#include <algorithm>
#include <cstring>
#include <memory>
#include <sys/types.h>

#include "describe.h"
#include "fuzz_target.h"
#include "checksum/crc.h"
#include "checksum/dispatch.h"
#include "checksum/word_sum.h"
#include "checksum/crc.h"
#include "checksum/dispatch.h"
#include "checksum/word_sum.h"
#include "readers/readers.h"
#include "readers/section_walk.h"
#include "readers/section_walk.h"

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

// The whole classification on a stream over the bytes.
void fuzzStream(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return;
    std::FILE* file = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (file == nullptr)
        return;
    fwHdr record{};
    const describeOutcome outcome = describeImageStream(file, &record);
    const int status = outcome.status;
    const imageKind kind = outcome.kind;
    std::fclose(file);
    FUZZ_CHECK(status >= -1 && status <= 11);
    if (kind == imageKind::sectioned)
        FUZZ_CHECK(status != 0); // a memory stream has no file size to walk
}

// Serves the bytes once, front to back, and cannot be positioned: a pipe.
struct onePassStream {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t position;
};

ssize_t readOnePass(void* cookie, char* buffer, size_t size)
{
    auto* s = static_cast<onePassStream*>(cookie);
    const std::size_t count = std::min(size, s->size - s->position);
    std::memcpy(buffer, s->data + s->position, count);
    s->position += count;
    return static_cast<ssize_t>(count);
}

// The classification on a stream that cannot go back to its start: only a
// named image, judged from the lead bytes alone, can be described; every
// other kind must fail rather than be judged from bytes further on.
void fuzzOnePassStream(const std::uint8_t* data, std::size_t size)
{
    onePassStream stream{data, size, 0};
    cookie_io_functions_t io{};
    io.read = readOnePass; // no seek: every fseek fails
    std::FILE* file = fopencookie(&stream, "rb", io);
    if (file == nullptr)
        return;
    fwHdr record{};
    const describeOutcome outcome = describeImageStream(file, &record);
    std::fclose(file);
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
    fuzzStream(data, size);
    fuzzOnePassStream(data, size);
    return 0;
}
