// Readers on streams that fail: a read error partway must never be judged
// on the bytes that arrived. glibc's fopencookie gives a real FILE* whose
// reads come from a function of the test's own.
#include <gtest/gtest.h>

#include "readers/readers.h"
#include "test_support.h"

#if defined(__GLIBC__)
#include <cerrno>
#include <cstdio>
#include <sys/types.h>

namespace fwdesc::test {
namespace {

// Serves `data` and fails every read once `failAt` bytes were served.
struct faultyStream {
    bytes data;
    std::size_t failAt;
    std::size_t position = 0;
};

ssize_t readFaulty(void* cookie, char* buffer, size_t size)
{
    auto* stream = static_cast<faultyStream*>(cookie);
    if (stream->position >= stream->failAt) {
        errno = EIO;
        return -1;
    }
    const std::size_t end = std::min({stream->position + size, stream->failAt, stream->data.size()});
    const std::size_t count = end - stream->position;
    std::memcpy(buffer, stream->data.data() + stream->position, count);
    stream->position = end;
    return static_cast<ssize_t>(count);
}

int seekFaulty(void* cookie, off64_t* offset, int whence)
{
    auto* stream = static_cast<faultyStream*>(cookie);
    if (whence != SEEK_SET || *offset < 0)
        return -1;
    stream->position = static_cast<std::size_t>(*offset);
    return 0;
}

std::FILE* openFaulty(faultyStream& stream)
{
    cookie_io_functions_t io{};
    io.read = readFaulty;
    io.seek = seekFaulty;
    return fopencookie(&stream, "rb", io);
}

TEST(StreamFault, ReadErrorDuringTheWordSumFails)
{
    imagebuild::fixedHeader header;
    const bytes good = imagebuild::fixedHeaderImage(header, imagebuild::patternBytes(5 * 4096));
    for (std::size_t failAt : {std::size_t{4096}, std::size_t{3 * 4096 + 17}, good.size() - 1}) {
        faultyStream stream{good, failAt};
        std::FILE* file = openFaulty(stream);
        ASSERT_NE(file, nullptr);
        fwHdr record = preparedRecord();
        EXPECT_EQ(describeFixedHeaderImage(file, &record), fwStatusFailed) << failAt;
        std::fclose(file);
    }
}

TEST(StreamFault, WordSumReadErrorIsNotASum)
{
    // A stream that fails at once would sum to zero over no bytes.
    faultyStream stream{bytes(100), 0};
    std::FILE* file = openFaulty(stream);
    ASSERT_NE(file, nullptr);
    std::uint16_t sum = 0xBEEF;
    EXPECT_EQ(sumFileWords(file, &sum), fwStatusFailed);
    EXPECT_EQ(sum, 0xBEEF);
    std::fclose(file);
}

TEST(StreamFault, ShortSectionedHeaderFails)
{
    faultyStream stream{imagebuild::sectionedImage({{0x00010700, 1, bytes(80)}}), 15};
    std::FILE* file = openFaulty(stream);
    ASSERT_NE(file, nullptr);
    fwHdr record = preparedRecord();
    EXPECT_EQ(describeSectionedImage(file, &record), fwStatusFailed);
    std::fclose(file);
}

TEST(StreamFault, WalkWithoutAFileSizeFails)
{
    // A cookie stream has no descriptor, so its status cannot be had.
    faultyStream stream{imagebuild::sectionedImage({{0x00010700, 1, bytes(80)}}), 1000};
    std::FILE* file = openFaulty(stream);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(walkSectionFile(file, nullptr, nullptr).fault, walkFault::sizeUnavailable);
    std::fclose(file);
}

} // namespace
} // namespace fwdesc::test
#endif
