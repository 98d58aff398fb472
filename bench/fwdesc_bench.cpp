// Benchmarks, as ratios taken in one run (absolute times on a shared
// machine move; ratios of measurements interleaved in one process do not):
//
//   1. checksum throughput of each form, zlib's and libdeflate's crc32,
//      against memcpy of the same 8 MB buffer;
//   2. a call on a good 8,323,072-byte sectioned image against a plain
//      read of the file (open, read() into a page-aligned buffer, close);
//   3. a call on a good 256 MiB fixed-header image against read() in 1 MiB
//      chunks;
//   4. a call on a named image against open, read 64 bytes, close;
//   5. peak memory of one call on a 1 GiB fixed-header image and on the
//      8 MB sectioned image, each in a child process against a child that
//      makes no call;
//   6. the tool over a tree of small images against cat and file -b.
//
//   fwdesc_bench [--quick] [--tool PATH] [--dir DIR]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include "fwdesc.h"
#include "image_builder.h"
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

namespace fs = std::filesystem;
using clockType = std::chrono::steady_clock;
using fwdesc::imagebuild::bytes;

struct settings {
    bool quick = false;
    std::string tool;
    fs::path dir;
};

double seconds(clockType::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Times `a` and `b` alternately, `rounds` times each; medians in seconds,
// or minima (the least disturbed runs) for pure computation.
std::pair<double, double> timePair(const std::function<void()>& a, const std::function<void()>& b,
                                   int rounds, bool minima = false)
{
    std::vector<double> ta, tb;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = clockType::now();
        a();
        auto t1 = clockType::now();
        b();
        auto t2 = clockType::now();
        ta.push_back(seconds(t1 - t0));
        tb.push_back(seconds(t2 - t1));
    }
    if (minima)
        return {*std::min_element(ta.begin(), ta.end()), *std::min_element(tb.begin(), tb.end())};
    return {median(ta), median(tb)};
}

void* pageAligned(std::size_t size)
{
    void* p = nullptr;
    if (posix_memalign(&p, 4096, size) != 0)
        std::abort();
    std::memset(p, 0, size);
    return p;
}

volatile std::uint32_t sink;

// ---- 1. checksum throughput -------------------------------------------------

void benchChecksums(const settings& s)
{
    constexpr std::size_t size = 8 << 20;
    auto* src = static_cast<std::uint8_t*>(pageAligned(size));
    auto* dst = static_cast<std::uint8_t*>(pageAligned(size));
    const bytes pattern = fwdesc::imagebuild::patternBytes(size, 3);
    std::memcpy(src, pattern.data(), size);
    const int rounds = s.quick ? 5 : 25;

    struct candidate {
        std::string name;
        std::function<void()> run;
    };
    std::vector<candidate> candidates;
    std::size_t count = 0;
    const fwdesc::crcImplementation* forms = fwdesc::crcImplementations(&count);
    for (std::size_t i = 0; i < count; ++i) {
        if (!forms[i].available())
            continue;
        const fwdesc::crcFunction f = forms[i].run;
        candidates.push_back({std::string("fwdesc ") + forms[i].name, [=] { sink = f(src, size, ~0u); }});
    }
    candidates.push_back({"zlib crc32", [=] { sink = static_cast<std::uint32_t>(crc32(0, src, size)); }});
    candidates.push_back({"libdeflate crc32", [=] { sink = libdeflate_crc32(0, src, size); }});

    std::printf("1. checksum over an 8 MB buffer (ratio = memcpy time / checksum time)\n");
    double libdeflateTime = 0, fastestTime = 1e9;
    for (const candidate& c : candidates) {
        const auto [copy, crc] = timePair([=] { std::memcpy(dst, src, size); sink = dst[size - 1]; }, c.run, rounds, true);
        std::printf("   %-28s %7.2f GB/s   memcpy %7.2f GB/s   ratio %.2f\n", c.name.c_str(),
                    static_cast<double>(size) / crc / 1e9, static_cast<double>(size) / copy / 1e9, copy / crc);
        if (c.name == "libdeflate crc32")
            libdeflateTime = crc;
        else if (c.name.rfind("fwdesc", 0) == 0)
            fastestTime = std::min(fastestTime, crc);
    }
    std::printf("   fastest fwdesc form / libdeflate: %.2fx\n\n", libdeflateTime / fastestTime);
    std::free(src);
    std::free(dst);
}

// ---- 2-4. a call against a plain read ---------------------------------------

int describePath(const std::string& path)
{
    std::vector<char> p(path.begin(), path.end());
    p.push_back('\0');
    fwHdr record;
    return getFirmwareDescription(p.data(), &record);
}

void plainRead(const std::string& path, void* buffer, std::size_t chunk, std::size_t limit)
{
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        std::abort();
    std::size_t total = 0;
    ssize_t got;
    while (total < limit && (got = read(fd, buffer, chunk)) > 0)
        total += static_cast<std::size_t>(got);
    close(fd);
}

void compareWithRead(const char* title, const std::string& path, std::size_t chunk,
                     std::size_t limit, int batch, int rounds, double goal)
{
    if (describePath(path) != 0) {
        std::printf("%s: the image is not good (status %d)\n", title, describePath(path));
        std::exit(1);
    }
    void* buffer = pageAligned(chunk);
    const auto [read, call] = timePair(
        [&] { for (int i = 0; i < batch; ++i) plainRead(path, buffer, chunk, limit); },
        [&] { for (int i = 0; i < batch; ++i) sink = static_cast<std::uint32_t>(describePath(path)); },
        rounds);
    std::printf("%s\n   plain read %9.1f us   call %9.1f us   read/call %.2f (goal >= %.2f)\n\n", title,
                read / batch * 1e6, call / batch * 1e6, read / call, goal);
    std::free(buffer);
}

// ---- 5. peak memory -----------------------------------------------------------

// The peak resident set above the start, in KiB, of a fresh process that
// describes `path` once ("-": makes no call). The peak is reset first, so
// what the benchmark itself holds does not count.
long childPeakKiB(const std::string& self, const std::string& path)
{
    const std::string command = "'" + self + "' --peak-child '" + path + "'";
    std::FILE* child = popen(command.c_str(), "r");
    long peak = -1;
    if (child == nullptr || std::fscanf(child, "%ld", &peak) != 1)
        std::printf("   (peak memory not measurable here)\n");
    if (child != nullptr)
        pclose(child);
    return peak;
}

long statusKiB(const char* key)
{
    std::FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    long value = -1;
    const std::size_t keyLength = std::strlen(key);
    while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr)
        if (std::strncmp(line, key, keyLength) == 0)
            value = std::strtol(line + keyLength, nullptr, 10);
    if (status != nullptr)
        std::fclose(status);
    return value;
}

int peakChild(const char* path)
{
    // Writing 5 resets the peak resident set to the current one.
    if (std::FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", clear);
        std::fclose(clear);
    }
    const long before = statusKiB("VmRSS:");
    if (std::strcmp(path, "-") != 0)
        sink = static_cast<std::uint32_t>(describePath(path));
    std::printf("%ld\n", statusKiB("VmHWM:") - before);
    return 0;
}

void benchPeakMemory(const std::string& self, const std::string& fixed, const std::string& sectioned)
{
    const long none = childPeakKiB(self, "-");
    const long fixedPeak = childPeakKiB(self, fixed);
    const long sectionedPeak = childPeakKiB(self, sectioned);
    std::printf("5. peak memory of one call, above a process that makes none (goal <= 8 MiB for 1 GiB)\n");
    auto mib = [](auto kib) { return static_cast<double>(kib) / 1024.0; };
    std::printf("   1 GiB fixed-header image   %+8.2f MiB\n", mib(fixedPeak - none));
    std::printf("   8 MB sectioned image       %+8.2f MiB (file: %.2f MiB)\n\n",
                mib(sectionedPeak - none), mib(fs::file_size(sectioned) / 1024));
}

// ---- 6. the tool over many files --------------------------------------------

double timeCommand(const std::string& command, int rounds)
{
    std::vector<double> t;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = clockType::now();
        if (std::system(command.c_str()) == -1)
            std::abort();
        t.push_back(seconds(clockType::now() - t0));
    }
    return median(t);
}

void benchTool(const settings& s)
{
    if (s.tool.empty()) {
        std::printf("6. the tool: skipped (no --tool)\n");
        return;
    }
    const fs::path tree = s.dir / "tree";
    const int files = s.quick ? 600 : 3000;
    for (int i = 0; i < files; ++i) {
        const fs::path sub = tree / ("d" + std::to_string(i % 30));
        fs::create_directories(sub);
        bytes image;
        switch (i % 3) {
        case 0: image = fwdesc::imagebuild::namedImage("kevro-a.345-67.X/", 2048); break;
        case 1: image = fwdesc::imagebuild::sectionedImage({{0x00010700, 1, fwdesc::imagebuild::patternBytes(4000)}}); break;
        default: image = fwdesc::imagebuild::fixedHeaderImage({}, fwdesc::imagebuild::patternBytes(3000)); break;
        }
        fwdesc::imagebuild::writeFile((sub / ("image-" + std::to_string(i) + ".bin")).string(), image);
    }
    const std::string glob = tree.string() + "/*/*.bin";
    const int rounds = s.quick ? 3 : 7;
    timeCommand("cat " + glob + " > /dev/null", 1); // warm the page cache
    const double cat = timeCommand("cat " + glob + " > /dev/null", rounds);
    const double tool = timeCommand(s.tool + " -r " + tree.string() + " > /dev/null 2>&1", rounds);
    const bool haveFile = std::system("command -v file > /dev/null 2>&1") == 0;
    std::printf("6. fwdesc describe -r over %d small images\n", files);
    std::printf("   fwdesc %.3f s   cat %.3f s   fwdesc/cat %.2f (goal <= 2)\n", tool, cat, tool / cat);
    if (haveFile) {
        const double file = timeCommand("file -b " + glob + " > /dev/null", rounds);
        std::printf("   file -b %.3f s   file/fwdesc %.1f (goal >= 10)\n", file, file / tool);
    } else {
        std::printf("   file -b: not installed\n");
    }
}

// ---- images -------------------------------------------------------------------

std::string writeSectioned(const fs::path& dir)
{
    const std::string path = (dir / "sectioned-8m.bin").string();
    fwdesc::imagebuild::writeFile(
        path, fwdesc::imagebuild::sectionedImage(
                  {{0x00010700, 1, fwdesc::imagebuild::patternBytes(fwdesc::maxSectionedFileSize - 16)}}));
    return path;
}

// A good fixed-header image of `size` bytes: a header balanced over a body
// of `dataSize` pattern bytes, then zeros (sparse), which add nothing.
std::string writeFixed(const fs::path& dir, const char* name, std::uintmax_t size, std::size_t dataSize)
{
    const std::string path = (dir / name).string();
    fwdesc::imagebuild::fixedHeader h;
    h.version = "2.0";
    fwdesc::imagebuild::writeFile(path, fwdesc::imagebuild::fixedHeaderImage(h, fwdesc::imagebuild::patternBytes(dataSize)));
    fs::resize_file(path, size);
    return path;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--peak-child") == 0)
        return peakChild(argv[2]);
    settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick")
            s.quick = true;
        else if (arg == "--tool" && i + 1 < argc)
            s.tool = argv[++i];
        else if (arg == "--dir" && i + 1 < argc)
            s.dir = argv[++i];
        else {
            std::fprintf(stderr, "usage: fwdesc_bench [--quick] [--tool PATH] [--dir DIR]\n");
            return 64;
        }
    }
    if (s.dir.empty())
        s.dir = fs::temp_directory_path() / ("fwdesc-bench-" + std::to_string(getpid()));
    fs::create_directories(s.dir);

    benchChecksums(s);
    const std::string sectioned = writeSectioned(s.dir);
    const std::size_t fixedSize = s.quick ? (64u << 20) : (256u << 20);
    const std::string fixed = writeFixed(s.dir, "fixed-256m.bin", fixedSize, fixedSize - 512);
    const std::string named = (s.dir / "named.bin").string();
    fwdesc::imagebuild::writeFile(named, fwdesc::imagebuild::namedImage("kevro-alpha-bet.345-67.QR8/", 4096));
    const int rounds = s.quick ? 5 : 21;
    compareWithRead("2. sectioned image, 8,323,072 bytes", sectioned, fwdesc::maxSectionedFileSize,
                    fwdesc::maxSectionedFileSize, 1, rounds, 0.5);
    compareWithRead(s.quick ? "3. fixed-header image, 64 MiB (--quick)" : "3. fixed-header image, 256 MiB",
                    fixed, 1 << 20, fixedSize, 1, s.quick ? 3 : 9, 0.5);
    compareWithRead("4. named image", named, 64, 64, 2000, rounds, 0.8);
    fs::remove(fixed);

    const std::string huge = writeFixed(s.dir, "fixed-1g.bin", std::uintmax_t{1} << 30, 4096);
    benchPeakMemory(fs::canonical("/proc/self/exe").string(), huge, sectioned);
    fs::remove(huge);

    benchTool(s);
    std::error_code ec;
    fs::remove_all(s.dir, ec);
    return 0;
}
