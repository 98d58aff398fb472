// A host whose signals interrupt the library's reads: a SIGALRM every
// millisecond, its handler installed without SA_RESTART, while images are
// described from a FUSE file system whose reads take a fraction of a
// millisecond and answer EINTR when interrupted (slow_fuse_fs.cpp, run as
// a process of its own). Every call on an intact image gives 0.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace fwdesc::test {
namespace {

// The server's own limit on its life, in seconds.
constexpr int serverLifetime = 120;
constexpr int callsPerImage = 100;

std::atomic<int> alarmsTaken{0};

void countAlarm(int) { alarmsTaken.fetch_add(1, std::memory_order_relaxed); }

// Why FUSE cannot be used here, or empty.
#ifndef FWDESC_FUSE_SERVER
std::string fuseMissing()
{
    return "built without libfuse3 (install libfuse3-dev)";
}
#else
bool onPath(const char* program)
{
    const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

std::string fuseMissing()
{
    const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0)
        return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
    close(fuse);
    if (!onPath("fusermount3"))
        return "no fusermount3 (install fuse3)";
    return {};
}
#endif

// The server process and its mount, unmounted and stopped whatever
// happens.
class mountedServer {
public:
    mountedServer(const std::string& source, const std::string& mountPoint)
        : mountPoint_(mountPoint)
    {
#ifdef FWDESC_FUSE_SERVER
        pid_ = fork();
        if (pid_ == 0) {
            const std::string lifetime = std::to_string(serverLifetime);
            execl(FWDESC_FUSE_SERVER, FWDESC_FUSE_SERVER, source.c_str(), mountPoint.c_str(),
                  lifetime.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
#else
        (void)source;
#endif
    }

    ~mountedServer()
    {
        const std::string unmount = "fusermount3 -uz '" + mountPoint_ + "' >/dev/null 2>&1";
        (void)std::system(unmount.c_str());
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (waitpid(pid_, nullptr, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    mountedServer(const mountedServer&) = delete;
    mountedServer& operator=(const mountedServer&) = delete;

    // Waits until `file` is served through the mount; false when the
    // server ended or did not mount in time.
    bool serves(const std::string& file) const
    {
        for (int i = 0; i < 250; ++i) {
            struct stat status;
            if (stat(file.c_str(), &status) == 0)
                return true;
            if (pid_ <= 0 || waitpid(pid_, nullptr, WNOHANG) != 0)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    std::string mountPoint_;
    pid_t pid_ = -1;
};

// A SIGALRM every millisecond for the life of the scope, its handler
// installed without SA_RESTART, so that a slow read it interrupts fails
// with EINTR.
class alarmEveryMillisecond {
public:
    alarmEveryMillisecond()
    {
        struct sigaction action {};
        action.sa_handler = countAlarm;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGALRM, &action, &previous_);
        const itimerval every{{0, 1000}, {0, 1000}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~alarmEveryMillisecond()
    {
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &previous_, nullptr);
    }
    alarmEveryMillisecond(const alarmEveryMillisecond&) = delete;
    alarmEveryMillisecond& operator=(const alarmEveryMillisecond&) = delete;

private:
    struct sigaction previous_ {};
};

// Reads the file with a plain loop that gives up on the first EINTR:
// whether the file system really interrupts reads under the alarm.
bool plainReadIsInterrupted(const std::string& path)
{
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    char buffer[65536];
    bool interrupted = false;
    for (;;) {
        const ssize_t n = read(descriptor, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            interrupted = true;
        if (n <= 0)
            break;
    }
    close(descriptor);
    return interrupted;
}

bytes fixedHeaderImage()
{
    imagebuild::fixedHeader h;
    h.version = "3.2.1";
    h.vendor = "Vendor";
    return imagebuild::fixedHeaderImage(h, imagebuild::patternBytes(20000));
}

TEST(InterruptedRead, EveryCallOnAnIntactImageIsGoodUnderAnAlarmEveryMillisecond)
{
    const std::string missing = fuseMissing();
    if (!missing.empty())
        GTEST_SKIP() << "no FUSE here: " << missing;

    const std::string source = scratch().path("fuse-source");
    const std::string mountPoint = scratch().path("fuse-mount");
    fs::create_directories(source);
    fs::create_directories(mountPoint);
    const struct {
        const char* name;
        bytes image;
    } images[] = {
        {"named.bin", imagebuild::namedImage("kevro-a.345-6", 5000)},
        {"sectioned.bin", imagebuild::sectionedImage({{0x00010700, 1, imagebuild::patternBytes(9000)},
                                                      {0x0001F5F5, 2, imagebuild::patternBytes(7000)},
                                                      {0x0001F6F6, 3, imagebuild::patternBytes(4000)}})},
        {"fixed-header.bin", fixedHeaderImage()},
    };
    for (const auto& i : images)
        imagebuild::writeFile(source + "/" + i.name, i.image);

    const mountedServer server(source, mountPoint);
    if (!server.serves(mountPoint + "/named.bin"))
        GTEST_SKIP() << "no FUSE here: the file system could not be mounted";

    alarmsTaken = 0;
    bool plainInterrupted = false;
    {
        const alarmEveryMillisecond alarms;
        for (const auto& i : images) {
            const std::string path = mountPoint + "/" + i.name;
            int good = 0;
            for (int call = 0; call < callsPerImage; ++call) {
                fwHdr record;
                if (describe(path, &record) == fwStatusOk)
                    ++good;
            }
            EXPECT_EQ(good, callsPerImage) << i.name;
            plainInterrupted = plainReadIsInterrupted(path) || plainInterrupted;
        }
    }
    EXPECT_GT(alarmsTaken.load(), 0);
    // Else the reads were never interrupted, and the test showed nothing.
    EXPECT_TRUE(plainInterrupted);
}

} // namespace
} // namespace fwdesc::test
