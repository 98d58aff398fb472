// Paths and files a host may be handed: devices, pipes, files that change
// between calls, sizes past 32 bits, long and non-ASCII paths; and many
// calls at once.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "describe.h"
#include "test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace fwdesc::test {
namespace {

using test::operator<<;

bytes goodFixedImage(std::size_t bodySize = 1000)
{
    imagebuild::fixedHeader h;
    h.version = "4.1";
    return imagebuild::fixedHeaderImage(h, imagebuild::patternBytes(bodySize));
}

TEST(HostileFile, ChangedBetweenCallsIsJudgedAnewEachTime)
{
    const std::string path = scratch().write("changing.bin", goodFixedImage());
    fwHdr record{};
    EXPECT_EQ(describe(path, &record), fwStatusOk);
    fs::resize_file(path, 300);
    EXPECT_EQ(describe(path, &record), fwStatusFailed);
    fs::resize_file(path, 2000); // grown with zeros: the header is back, the sum is not
    EXPECT_EQ(describe(path, &record), fwStatusCorrupt);
    imagebuild::writeFile(path, imagebuild::namedImage("kevro-a.345-6"));
    EXPECT_EQ(describe(path, &record), fwStatusOk);
    EXPECT_EQ(fieldText(record.versionLong), "34.5(6)");
}

// The word sum's limit: 0x7FFFFFFF bytes, the largest file whose
// integrity a call establishes. A sparse file that size is summed to its
// last whole word: a word near the start and one near the end balance
// only together, and the odd last byte stays out of the sum as the rule
// says. One byte more is refused: corrupt, its body unread.
TEST(HostileFile, HugeSparseFixedHeaderImageIsSummedUpToTheLimit)
{
    const std::string path = scratch().write("huge-fixed.bin", goodFixedImage());
    std::error_code ec;
    fs::resize_file(path, 0x7FFFFFFF, ec);
    if (ec)
        GTEST_SKIP() << "no sparse file here: " << ec.message();
    auto put = [&](std::uintmax_t at, std::initializer_list<char> data) {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(at));
        for (char c : data)
            file.put(c);
    };
    put(0x7FFFFFFC, {'\x00', '\x01'});
    put(0x7FFFFFFE, {'\x01'});
    put(0x1000, {'\xFF', '\xFF'});
    ASSERT_EQ(fs::file_size(path), 0x7FFFFFFFu);
    fwHdr record{};
    EXPECT_EQ(describe(path, &record), fwStatusOk);

    // Without the odd byte, one byte over the limit: a sum would be zero.
    fs::resize_file(path, 0x7FFFFFFE);
    fs::resize_file(path, 0x80000000);
    EXPECT_EQ(describe(path, &record), fwStatusCorrupt);
    fs::remove(path);
}

TEST(HostilePath, LongPathIsDescribed)
{
    fs::path dir = scratch().path("long");
    while (dir.string().size() < 3800)
        dir /= std::string(200, 'd');
    fs::create_directories(dir);
    const fs::path file = dir / (std::string(4000 - dir.string().size() - 1, 'f'));
    ASSERT_EQ(file.string().size(), 4000u);
    imagebuild::writeFile(file.string(), imagebuild::namedImage("kevro-a.345-6"));
    fwHdr record{};
    EXPECT_EQ(describe(file.string(), &record), fwStatusOk);
}

#ifdef _WIN32
// Windows device names open as devices in any folder: refused before a read.
TEST(HostileFile, DeviceNamesAreRefusedUntouched)
{
    for (const char* device : {"NUL", "CON", "nul"}) {
        fwHdr record = patternRecord();
        EXPECT_EQ(describe(device, &record), fwStatusFailed) << device;
        EXPECT_TRUE(sameBytes(record, patternRecord())) << device;
    }
}
#endif

TEST(HostilePath, PathLongerThanTheSystemTakesFailsUntouched)
{
    fwHdr record = patternRecord();
    EXPECT_EQ(describe(scratch().path(std::string(70000, 'x')), &record), fwStatusFailed);
    EXPECT_TRUE(sameBytes(record, patternRecord()));
}

#ifndef _WIN32
TEST(HostilePath, NonAsciiBytesInThePath)
{
    const std::string path = scratch().write("caf\xC3\xA9-\xFF\xFE.bin", imagebuild::namedImage("kevro-a.345-6"));
    fwHdr record{};
    EXPECT_EQ(describe(path, &record), fwStatusOk);
}

struct deviceCase {
    const char* label;
    const char* path;
    int status;
};

class Device : public ::testing::TestWithParam<deviceCase> {};

TEST_P(Device, IsJudgedWithoutTrustingItsSize)
{
    fwHdr record = patternRecord();
    EXPECT_EQ(describe(GetParam().path, &record), GetParam().status);
    if (GetParam().status == fwStatusFailed) {
        EXPECT_TRUE(sameBytes(record, patternRecord()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Devices, Device,
    ::testing::Values(
        // Not regular files: refused before anything is read.
        deviceCase{"null", "/dev/null", fwStatusFailed},
        deviceCase{"zero", "/dev/zero", fwStatusFailed},
        deviceCase{"directory", "/", fwStatusFailed}),
    caseLabel{});

TEST(HostileFile, RandomDeviceNeverPasses)
{
    for (int i = 0; i < 20; ++i) {
        fwHdr record{};
        EXPECT_NE(describe("/dev/urandom", &record), fwStatusOk);
    }
}

// A pipe reports size 0: taken as the length, a good-looking first header
// would pass with no section checked. (A pipe cannot be rewound either, so
// the call may well fail before the walk; it must not pass.)
// A FIFO is refused before anything is read, so the call neither blocks
// (in the open without a writer, in the read while a writer stays) nor
// judges bytes that cannot be read again: -1, the record untouched.
TEST(HostileFile, FifoIsRefusedWithoutBlocking)
{
    const std::string fifo = scratch().path("image-fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fwHdr untouched = patternRecord();

    fwHdr record = untouched;
    EXPECT_EQ(describe(fifo, &record), fwStatusFailed) << "no writer";
    EXPECT_TRUE(sameBytes(record, untouched));

    // A writer that keeps the FIFO open, with a good image waiting in it.
    const int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    const bytes image = imagebuild::sectionedImage({{0x00010700, 1, bytes(200)}});
    ASSERT_EQ(write(writer, image.data(), image.size()), static_cast<ssize_t>(image.size()));
    record = untouched;
    EXPECT_EQ(describe(fifo, &record), fwStatusFailed) << "writer open";
    EXPECT_TRUE(sameBytes(record, untouched));
    close(writer);
    fs::remove(fifo);
}

// A socket is not even opened by the system (ENXIO): it is still refused
// as no regular file, as a FIFO is, not as a file the system denied.
TEST(HostileFile, SocketIsRefusedAsNoRegularFile)
{
    const std::string path = scratch().path("image-socket");
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path)
        GTEST_SKIP() << "the scratch path is too long for a socket address";
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    fwHdr record = patternRecord();
    const describeOutcome outcome = describeImageFile(path.c_str(), &record);
    EXPECT_EQ(outcome.status, fwStatusFailed);
    EXPECT_EQ(outcome.failure, describeFailure::notRegularFile);
    EXPECT_TRUE(sameBytes(record, patternRecord()));
    close(listener);
    fs::remove(path);
}
#endif

// Calls on many threads, each with its own record, give what one thread gets.
TEST(Concurrency, ParallelCallsMatchTheSingleThreadedResults)
{
    const std::vector<bytes> images = {
        imagebuild::namedImage("kevro-alpha-bet.345-67.QR8/"),
        imagebuild::namedImage("kevro-x.34-5.Y"),
        imagebuild::sectionedImage({{0x0001F4F4, 3, imagebuild::patternBytes(20000)},
                                    {0x0001F6F6, 4, imagebuild::patternBytes(3000)}}),
        imagebuild::sectionedImage({{0x00030700, 1, bytes(100)}}),
        goodFixedImage(50000),
        imagebuild::fixedHeaderImage({}, bytes(77)),
    };
    std::vector<std::string> paths;
    std::vector<std::pair<int, fwHdr>> expected;
    for (std::size_t i = 0; i < images.size(); ++i) {
        paths.push_back(scratch().write("parallel-" + std::to_string(i) + ".bin", images[i]));
        fwHdr record{};
        const int status = describe(paths.back(), &record);
        expected.emplace_back(status, record);
    }
    constexpr int threadCount = 8;
    constexpr int rounds = 40;
    std::vector<int> mismatches(threadCount, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                const auto i = static_cast<std::size_t>(round + t) % paths.size();
                fwHdr record = patternRecord(static_cast<std::uint8_t>(t));
                const int status = describe(paths[i], &record);
                if (status != expected[i].first || !sameBytes(record, expected[i].second))
                    ++mismatches[static_cast<std::size_t>(t)];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < threadCount; ++t)
        EXPECT_EQ(mismatches[static_cast<std::size_t>(t)], 0) << "thread " << t;
}

} // namespace
} // namespace fwdesc::test
