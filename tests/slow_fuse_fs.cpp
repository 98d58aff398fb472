// A read-only FUSE file system for the interrupted-read test: it serves
// the files of a directory, and each read takes a fraction of a
// millisecond, delivers at most a few kilobytes (a short read) and, when
// the reading process is interrupted by a signal meanwhile, answers
// EINTR, as network and user-space file systems do. Reads bypass the page
// cache, so that each one reaches it.
//
//   fwdesc_slow_fuse_fs SOURCE MOUNTPOINT SECONDS
//
// Runs in the foreground until unmounted, and at most SECONDS: a test that
// dies leaves no server behind.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string sourceDir;

// One read's delay, in steps that look for an interruption in between.
constexpr long readStepNanoseconds = 50'000;
constexpr int readSteps = 6;
// The most one read delivers.
constexpr std::size_t largestRead = 3000;

std::string sourcePath(const char* path) { return sourceDir + path; }

int getAttributes(const char* path, struct stat* status, fuse_file_info*)
{
    if (lstat(sourcePath(path).c_str(), status) != 0)
        return -errno;
    status->st_mode &= ~static_cast<mode_t>(0222);
    return 0;
}

int readDirectory(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                  fuse_readdir_flags)
{
    DIR* dir = opendir(sourcePath(path).c_str());
    if (dir == nullptr)
        return -errno;
    while (const dirent* entry = readdir(dir))
        fill(buffer, entry->d_name, nullptr, 0, fuse_fill_dir_flags{});
    closedir(dir);
    return 0;
}

int openFile(const char* path, fuse_file_info* info)
{
    if ((info->flags & O_ACCMODE) != O_RDONLY)
        return -EROFS;
    const int descriptor = open(sourcePath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return -errno;
    info->fh = static_cast<std::uint64_t>(descriptor);
    info->direct_io = 1;
    return 0;
}

int readFile(const char*, char* buffer, std::size_t size, off_t offset, fuse_file_info* info)
{
    for (int step = 0; step < readSteps; ++step) {
        if (fuse_interrupted())
            return -EINTR;
        const timespec pause{0, readStepNanoseconds};
        nanosleep(&pause, nullptr);
    }
    if (fuse_interrupted())
        return -EINTR;
    const std::size_t ask = size < largestRead ? size : largestRead;
    const ssize_t n = pread(static_cast<int>(info->fh), buffer, ask, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int releaseFile(const char*, fuse_file_info* info)
{
    close(static_cast<int>(info->fh));
    return 0;
}

// Interrupts reach the request's thread as SIGUSR1, which ends its pause
// early; fuse_interrupted() then tells. The handler is installed here: the
// library installs its own only when asked before the configuration that
// turns interrupts on is made.
void ignoreInterrupt(int) {}

void* startUp(fuse_conn_info*, fuse_config* config)
{
    config->intr = 1;
    config->intr_signal = SIGUSR1;
    config->direct_io = 1;
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s SOURCE MOUNTPOINT SECONDS\n", argv[0]);
        return 2;
    }
    sourceDir = argv[1];
    alarm(static_cast<unsigned>(std::atoi(argv[3])));
    struct sigaction interrupt {};
    interrupt.sa_handler = ignoreInterrupt;
    sigemptyset(&interrupt.sa_mask);
    sigaction(SIGUSR1, &interrupt, nullptr);
    fuse_operations operations{};
    operations.getattr = getAttributes;
    operations.readdir = readDirectory;
    operations.open = openFile;
    operations.read = readFile;
    operations.release = releaseFile;
    operations.init = startUp;
    char foreground[] = "-f";
    char options[] = "-o";
    char readOnly[] = "ro";
    char* arguments[] = {argv[0], foreground, options, readOnly, argv[2], nullptr};
    return fuse_main(5, arguments, &operations, nullptr);
}
