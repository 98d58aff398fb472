// Faults injected on every I/O step of a call: a short read or a read
// error at each read, a file status that cannot be had, a read buffer that
// cannot be had. glibc's fopencookie gives a real FILE* whose reads come
// from the test, so a fault can be put on each read the stream makes.
// No fault may make an image whose check did not finish come out good.
#include <gtest/gtest.h>

#include "describe.h"
#include "checksum/crc.h"
#include "checksum/dispatch.h"
#include "checksum/word_sum.h"
#include "readers/readers.h"
#include "readers/section_walk.h"
#include "test_support.h"

#if defined(__GLIBC__)
#include <cstdlib>
#include <new>

namespace {
// Set by a test to make the Nth aligned allocation from now fail (1: the
// next). The library's one aligned allocation in a call is the read buffer
// of the walk or of the word sum.
thread_local int failAlignedAllocationIn = 0;
} // namespace

void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    if (failAlignedAllocationIn > 0 && --failAlignedAllocationIn == 0)
        return nullptr;
    const auto align = static_cast<std::size_t>(alignment);
    return std::aligned_alloc(align, (size + align - 1) / align * align);
}

void operator delete(void* p, std::align_val_t) noexcept
{
    std::free(p);
}

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>
#include <unistd.h>

namespace fwdesc::test {
namespace {

using test::operator<<;

enum class faultKind {
    none,
    endOfFile, // read k and every later one find the end of the data
    error,     // read k and every later one fail
    partial,   // read k delivers half of what was asked; a stream may do that
};

// Serves `data`, with one fault from read number `faultAt` on.
struct faultyStream {
    bytes data;
    faultKind kind = faultKind::none;
    std::size_t faultAt = 0;
    std::size_t readPiece = 0; // when not 0, the most a read delivers
    std::size_t reads = 0;
    std::size_t position = 0;
    std::size_t seeks = 0; // each reader rewinds first: the seek count names the step
    std::size_t failSeeksFrom = SIZE_MAX; // seek attempt k and every later one fail
    std::size_t seekAttempts = 0;
    std::size_t positionAtFault = 0;
    std::size_t seeksAtFault = 0;
    bool faulted = false;
};

ssize_t readFaulty(void* cookie, char* buffer, size_t size)
{
    auto* s = static_cast<faultyStream*>(cookie);
    const std::size_t index = s->reads++;
    std::size_t count = std::min(size, s->data.size() - std::min(s->position, s->data.size()));
    if (s->readPiece != 0)
        count = std::min(count, s->readPiece);
    if (s->kind != faultKind::none && index >= s->faultAt) {
        if (!s->faulted) {
            s->positionAtFault = s->position;
            s->seeksAtFault = s->seeks;
        }
        s->faulted = true;
        if (s->kind == faultKind::error) {
            errno = EIO;
            return -1;
        }
        if (s->kind == faultKind::endOfFile)
            return 0;
        if (index == s->faultAt && count > 1)
            count /= 2;
    }
    if (count > 0)
        std::memcpy(buffer, s->data.data() + s->position, count);
    s->position += count;
    return static_cast<ssize_t>(count);
}

int seekFaulty(void* cookie, off64_t* offset, int whence)
{
    auto* s = static_cast<faultyStream*>(cookie);
    if (s->seekAttempts++ >= s->failSeeksFrom) {
        errno = ESPIPE;
        return -1;
    }
    if (whence != SEEK_SET || *offset < 0)
        return -1;
    s->position = static_cast<std::size_t>(*offset);
    ++s->seeks;
    return 0;
}

std::FILE* openFaulty(faultyStream& stream)
{
    cookie_io_functions_t io{};
    io.read = readFaulty;
    io.seek = seekFaulty;
    // A small buffer, so that even the word sum's blocks take several reads.
    std::FILE* file = fopencookie(&stream, "rb", io);
    if (file != nullptr)
        std::setvbuf(file, nullptr, _IOFBF, 1024);
    return file;
}

struct callResult {
    int status;
    fwHdr record;
    faultyStream stream;
};

callResult describeFaulty(const bytes& data, faultKind kind, std::size_t faultAt)
{
    callResult r{0, patternRecord(), {}};
    r.stream.data = data;
    r.stream.kind = kind;
    r.stream.faultAt = faultAt;
    std::FILE* file = openFaulty(r.stream);
    EXPECT_NE(file, nullptr);
    r.status = describeImageStream(file, &r.record).status;
    std::fclose(file);
    return r;
}

// What a call reads, step by step; every step after the first starts with
// a rewind.
enum class readStep { lead, sectionHeader, walk, fixedHeader, wordSum };

struct faultCase {
    const char* label;
    bytes image;
    std::vector<readStep> steps;
    int faultFreeStatus;         // with no fault; the walk cannot stat a cookie
};

bytes goodFixedImage()
{
    imagebuild::fixedHeader h;
    h.version = "2.0";
    return imagebuild::fixedHeaderImage(h, imagebuild::patternBytes(3 * 4096 + 100));
}

// What a call must give when read `k` (a `step`) hits `kind`.
void expectFaultOutcome(const faultCase& c, readStep step, faultKind kind, const callResult& r)
{
    const fwHdr untouched = patternRecord();
    switch (step) {
    case readStep::lead:
        EXPECT_EQ(r.status, fwStatusFailed);
        EXPECT_TRUE(sameBytes(r.record, untouched)) << describeDifference(untouched, r.record);
        return;
    case readStep::sectionHeader:
        EXPECT_EQ(r.status, fwStatusFailed);
        EXPECT_TRUE(sameBytes(r.record, preparedRecord()));
        return;
    case readStep::walk:
        EXPECT_EQ(r.status, fwStatusCorrupt);
        return;
    case readStep::fixedHeader:
        EXPECT_EQ(r.status, fwStatusFailed);
        EXPECT_EQ(r.record.recordTag, 4);
        return;
    case readStep::wordSum:
        if (kind == faultKind::error) {
            EXPECT_EQ(r.status, fwStatusFailed);
        } else {
            // The data ended early: judged on what there was, like a
            // shorter file.
            const bytes prefix(c.image.begin(),
                               c.image.begin() + static_cast<std::ptrdiff_t>(r.stream.positionAtFault));
            EXPECT_EQ(r.status, imagebuild::wordSum(prefix) == 0 ? fwStatusOk : fwStatusCorrupt);
        }
        return;
    }
}

class StreamFault : public ::testing::TestWithParam<faultCase> {};

TEST_P(StreamFault, AtEveryReadGivesTheRightResult)
{
    const faultCase& c = GetParam();
    const callResult clean = describeFaulty(c.image, faultKind::none, 0);
    ASSERT_EQ(clean.status, c.faultFreeStatus);
    const std::size_t readCount = clean.stream.reads;
    ASSERT_EQ(clean.stream.seeks + 1, c.steps.size());

    for (std::size_t k = 0; k < readCount; ++k) {
        for (faultKind kind : {faultKind::endOfFile, faultKind::error}) {
            SCOPED_TRACE("read " + std::to_string(k) + (kind == faultKind::error ? " error" : " end"));
            const callResult r = describeFaulty(c.image, kind, k);
            ASSERT_TRUE(r.stream.faulted);
            ASSERT_LT(r.stream.seeksAtFault, c.steps.size());
            expectFaultOutcome(c, c.steps[r.stream.seeksAtFault], kind, r);
        }
        // A stream that delivers less than asked, then the rest, changes
        // nothing: fread asks again.
        const callResult partial = describeFaulty(c.image, faultKind::partial, k);
        EXPECT_EQ(partial.status, clean.status) << "partial read " << k;
        EXPECT_TRUE(sameBytes(partial.record, clean.record)) << "partial read " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Images, StreamFault,
    ::testing::Values(
        faultCase{"named", imagebuild::namedImage("kevro-a.345-6"), {readStep::lead}, fwStatusOk},
        // The walk cannot take a cookie stream's size from its status: the
        // image is judged corrupt, never good.
        faultCase{"sectioned",
                  imagebuild::sectionedImage({{0x00010700, 1, imagebuild::patternBytes(5000)}}),
                  {readStep::lead, readStep::sectionHeader, readStep::walk},
                  fwStatusCorrupt},
        faultCase{"fixed",
                  goodFixedImage(),
                  {readStep::lead, readStep::sectionHeader, readStep::fixedHeader, readStep::wordSum},
                  fwStatusOk}),
    caseLabel{});

// 80 bytes that are neither a name nor a sectioned header, then a good
// fixed-header image: read from its start the file is no fixed-header
// image (wrong magic and product code); read from byte 80 on, as a stream
// that cannot go back delivers it, it would pass.
bytes junkThenFixedImage()
{
    bytes image(80, 'J');
    const bytes fixed = goodFixedImage();
    image.insert(image.end(), fixed.begin(), fixed.end());
    return image;
}

struct positionCase {
    const char* label;
    bytes image;
    int regularFileStatus; // from a stream that can be positioned
};

const positionCase positionCases[] = {
    {"sectioned", imagebuild::sectionedImage({{0x00010700, 1, imagebuild::patternBytes(300)}}), fwStatusOk},
    {"fixed", goodFixedImage(), fwStatusOk},
    {"junk_then_fixed", junkThenFixedImage(), fwStatusBadFormat | fwStatusBadProduct},
};

// Every rewind a call makes, made to fail in turn: the call gives -1,
// whatever it had read so far.
TEST(SeekFault, EveryFailedRewindFailsTheCall)
{
    for (const positionCase& c : positionCases) {
        const callResult clean = describeFaulty(c.image, faultKind::none, 0);
        ASSERT_GT(clean.stream.seeks, 0u) << c.label;
        for (std::size_t k = 0; k < clean.stream.seeks; ++k) {
            SCOPED_TRACE(std::string(c.label) + ": seek " + std::to_string(k) + " fails");
            callResult r{0, patternRecord(), {}};
            r.stream.data = c.image;
            r.stream.failSeeksFrom = k;
            std::FILE* file = openFaulty(r.stream);
            ASSERT_NE(file, nullptr);
            const describeOutcome outcome = describeImageStream(file, &r.record);
            std::fclose(file);
            EXPECT_EQ(outcome.status, fwStatusFailed);
            EXPECT_EQ(outcome.failure, describeFailure::cannotPosition);
            EXPECT_STREQ(describeFailureText(outcome), "cannot be positioned");
            EXPECT_EQ(r.record.recordTag, 4);
        }
    }
}

// A pipe delivers its bytes once: no reader can go back to the start.
describeOutcome describeThroughPipe(const bytes& image, fwHdr* record)
{
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    // Small images only: the whole image fits the pipe's buffer, so the
    // write end can be closed before anything is read.
    EXPECT_LT(image.size(), 60000u);
    EXPECT_EQ(write(ends[1], image.data(), image.size()), static_cast<ssize_t>(image.size()));
    close(ends[1]);
    std::FILE* file = fdopen(ends[0], "rb");
    EXPECT_NE(file, nullptr);
    const describeOutcome outcome = describeImageStream(file, record);
    std::fclose(file);
    return outcome;
}

TEST(SeekFault, PipeIsNeverJudgedFromTheWrongBytes)
{
    for (const positionCase& c : positionCases) {
        SCOPED_TRACE(c.label);
        // The same bytes from a file that can be positioned.
        const std::string path = scratch().write("positioned.bin", c.image);
        fwHdr fileRecord{};
        ASSERT_EQ(describeImageFile(path.c_str(), &fileRecord).status, c.regularFileStatus);

        fwHdr record = patternRecord();
        const describeOutcome outcome = describeThroughPipe(c.image, &record);
        EXPECT_EQ(outcome.status, fwStatusFailed);
        EXPECT_EQ(outcome.failure, describeFailure::cannotPosition);
    }
}

TEST(SeekFault, NamedImageThroughAPipeNeedsNoRewind)
{
    fwHdr record{};
    const describeOutcome outcome = describeThroughPipe(imagebuild::namedImage("kevro-a.345-6"), &record);
    EXPECT_EQ(outcome.status, fwStatusOk);
    EXPECT_EQ(fieldText(record.versionLong), "34.5(6)");
}

// The walk's one read, on a stream whose size is known.
TEST(WalkFault, ShortReadOrErrorFailsTheWalk)
{
    const bytes image = imagebuild::sectionedImage({{0x00010700, 1, imagebuild::patternBytes(9000)}});
    for (faultKind kind : {faultKind::none, faultKind::endOfFile, faultKind::error, faultKind::partial}) {
        faultyStream stream;
        stream.data = image;
        stream.kind = kind;
        std::FILE* file = openFaulty(stream);
        ASSERT_NE(file, nullptr);
        const walkResult result = walkSectionStream(file, image.size(), nullptr, nullptr);
        const bool dataArrives = kind == faultKind::none || kind == faultKind::partial;
        EXPECT_EQ(result.fault, dataArrives ? walkFault::none : walkFault::shortRead);
        std::fclose(file);
    }
}

TEST(WalkFault, NoBufferFailsTheWalkAndTheImage)
{
    const std::string path =
        scratch().write("no-buffer.bin", imagebuild::sectionedImage({{0x00010700, 1, bytes(100)}}));
    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    failAlignedAllocationIn = 1;
    EXPECT_EQ(walkSectionFile(file, nullptr, nullptr).fault, walkFault::outOfMemory);
    std::fclose(file);

    fwHdr record{};
    failAlignedAllocationIn = 1;
    EXPECT_EQ(describeImageFile(path.c_str(), &record).status, fwStatusCorrupt);
    EXPECT_EQ(record.vendor[0], '\0');
    EXPECT_EQ(failAlignedAllocationIn, 0);
}

// The word sum cannot be taken without its buffer: the image is not judged.
TEST(WalkFault, NoBufferFailsTheWordSum)
{
    const std::string path = scratch().write("no-sum-buffer.bin", goodFixedImage());
    fwHdr record{};
    failAlignedAllocationIn = 1;
    EXPECT_EQ(describeImageFile(path.c_str(), &record).status, fwStatusFailed);
    EXPECT_EQ(failAlignedAllocationIn, 0);
    EXPECT_EQ(describeImageFile(path.c_str(), &record).status, fwStatusOk);
}

// ---- Partial reads: a stream that holds part of the file, then ends ---------

// The word sum by its definition, independently: every whole pair of bytes
// in each 4096-byte block from the start, the first byte the high one.
std::uint16_t wordSumByDefinition(const bytes& data)
{
    unsigned sum = 0;
    for (std::size_t block = 0; block < data.size(); block += 4096) {
        const std::size_t end = std::min(data.size(), block + 4096);
        for (std::size_t i = block; i + 1 < end; i += 2)
            sum += (unsigned{data[i]} << 8) | data[i + 1];
    }
    return static_cast<std::uint16_t>(sum);
}

bytes prefixOf(const bytes& data, std::size_t length)
{
    return bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length));
}

// The walk was told the file's size; fewer bytes arrive, in reads of any
// size: it fails with a short read at the first section not checked,
// having reported only sections whose bytes all arrived.
TEST(PartialRead, WalkGivenPartOfTheStatedSizeFails)
{
    const bytes image = imagebuild::sectionedImage(
        {{0x00010700, 1, imagebuild::patternBytes(300000)}, {0x0001F5F5, 2, imagebuild::patternBytes(40)}});
    const std::size_t second = 16 + 300000;
    for (std::size_t piece : {std::size_t{0}, std::size_t{1000}}) {
        for (std::size_t delivered : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16},
                                      std::size_t{17}, std::size_t{262144}, second, second + 16,
                                      image.size() - 1, image.size()}) {
            SCOPED_TRACE("delivered " + std::to_string(delivered) + ", reads of " + std::to_string(piece));
            faultyStream stream;
            stream.data = prefixOf(image, delivered);
            stream.readPiece = piece;
            std::FILE* file = openFaulty(stream);
            ASSERT_NE(file, nullptr);
            int reported = 0;
            const walkResult result = walkSectionStream(
                file, image.size(), [](const sectionReport&, void* n) { ++*static_cast<int*>(n); },
                &reported);
            std::fclose(file);
            if (delivered == image.size()) {
                EXPECT_EQ(result.fault, walkFault::none);
                EXPECT_EQ(reported, 2);
                continue;
            }
            EXPECT_EQ(result.fault, walkFault::shortRead) << walkFaultName(result.fault);
            EXPECT_EQ(result.offset, delivered < second ? 0u : second);
            EXPECT_EQ(reported, delivered < second ? 0 : 1);
        }
    }
}

// The word sum has no size to hold the file to: it sums what arrives, by
// blocks counted from the start, however the reads cut it.
TEST(PartialRead, WordSumOfPartOfTheFileIsTheSumOfThatPart)
{
    const bytes image = goodFixedImage();
    bytes large = imagebuild::patternBytes(600001, 7);
    for (std::size_t piece : {std::size_t{0}, std::size_t{999}}) {
        for (std::size_t delivered : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{4096},
                                      std::size_t{4097}, std::size_t{4099}, std::size_t{262143},
                                      std::size_t{262145}, std::size_t{524289}, large.size()}) {
            SCOPED_TRACE("delivered " + std::to_string(delivered) + ", reads of " + std::to_string(piece));
            faultyStream stream;
            stream.data = prefixOf(large, delivered);
            stream.readPiece = piece;
            std::FILE* file = openFaulty(stream);
            ASSERT_NE(file, nullptr);
            std::uint16_t sum = 0xFFFF;
            EXPECT_EQ(sumFileWords(file, &sum), 0);
            std::fclose(file);
            EXPECT_EQ(sum, wordSumByDefinition(stream.data));
        }
    }
    // Through a call: a good image cut short is judged as the shorter file.
    for (std::size_t delivered : {std::size_t{512}, std::size_t{4097}, image.size() - 1}) {
        faultyStream stream;
        stream.data = prefixOf(image, delivered);
        std::FILE* file = openFaulty(stream);
        ASSERT_NE(file, nullptr);
        fwHdr record;
        const int status = describeImageStream(file, &record).status;
        std::fclose(file);
        EXPECT_EQ(status, wordSumByDefinition(stream.data) == 0 ? fwStatusOk : fwStatusCorrupt)
            << "delivered " << delivered;
    }
}

TEST(WalkFault, UnavailableFileStatusFailsTheWalk)
{
    faultyStream stream;
    stream.data = imagebuild::sectionedImage({{0x00010700, 1, bytes(80)}});
    std::FILE* file = openFaulty(stream);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(walkSectionFile(file, nullptr, nullptr).fault, walkFault::sizeUnavailable);
    std::fclose(file);
}

} // namespace
} // namespace fwdesc::test
#endif
