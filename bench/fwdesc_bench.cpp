// Benchmarks, as ratios taken in one run (absolute times on a shared
// machine move; ratios of measurements interleaved in one process do not).
// Each goal is printed as met or MISSED.
//
//   1. checksum throughput of each form this CPU runs, of a reference fold
//      of eight 512-bit registers (reference_zmm_crc.h, where the CPU has
//      AVX-512 and VPCLMULQDQ), of zlib's and libdeflate's crc32, against
//      memcpy of the same 8 MB buffer; the form the library chose, and its
//      vector forms interleaved;
//   2. a call on good 8,323,072-byte sectioned images (one section, 1,000
//      sections) against a plain read of the file (open, read() into a
//      page-aligned buffer, close), against that read plus the fastest
//      checksum this CPU has (found over the same bytes in the same run),
//      which bounds the call, and against the read plus the reference
//      fold;
//   3. a call on a good 256 MiB fixed-header image against read() in 1 MiB
//      chunks;
//   4. a call on a named image against open, read 64 bytes, close, and
//      against the same with an fstat after the open (the status the
//      library must take);
//      2-4 run in two child processes, one with the allocator's defaults and
//      one with MALLOC_MMAP_THRESHOLD_=131072, and the lower ratio counts;
//   5. peak memory of one call on each image, in a child process against a
//      child that makes no call, with either allocator setting;
//   6. the tool: -r over 100 copies of the 8 MB sectioned image against cat
//      (-j 1) and a parallel cat (default -j), with its peak memory, and
//      `manifest -j 1` over them against `-r --json -j 1` plus `openssl
//      dgst -sha256`, five runs; over
//      trees of small images of two sizes (files per second, peak memory);
//      over a tree of small images against file -b; and -r --json over
//      100,000 and 1,000,000 small images on tmpfs against
//      find -print0 | xargs -0 -P N cat, with its peak memory.
//
//   fwdesc_bench [--quick] [--manifest] [--tool PATH] [--dir DIR]
//   (--manifest: the manifest benchmark, 6b, alone)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include "fwdesc.h"
#include "image_builder.h"
#include "reference_zmm_crc.h"
#include "checksum/crc.h"
#include "checksum/dispatch.h"
#include "checksum/word_sum.h"
#include "readers/readers.h"
#include "readers/section_walk.h"

namespace {

namespace fs = std::filesystem;
using clockType = std::chrono::steady_clock;
using fwdesc::imagebuild::bytes;

struct settings {
    bool quick = false;
    bool manifestOnly = false; // --manifest: the manifest benchmark (6b) alone
    bool againstFindOnly = false; // --against-find: -r against find | xargs cat (6d) alone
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

// Times the functions in turn, `rounds` times each; medians in seconds,
// or minima (the least disturbed runs) for pure computation.
std::vector<double> timeAlternating(const std::vector<std::function<void()>>& runs, int rounds,
                                    bool minima = false)
{
    std::vector<std::vector<double>> times(runs.size());
    for (int i = 0; i < rounds; ++i) {
        for (std::size_t k = 0; k < runs.size(); ++k) {
            const auto t0 = clockType::now();
            runs[k]();
            times[k].push_back(seconds(clockType::now() - t0));
        }
    }
    std::vector<double> result;
    for (auto& t : times)
        result.push_back(minima ? *std::min_element(t.begin(), t.end()) : median(t));
    return result;
}

std::pair<double, double> timePair(const std::function<void()>& a, const std::function<void()>& b,
                                   int rounds, bool minima = false)
{
    const std::vector<double> t = timeAlternating({a, b}, rounds, minima);
    return {t[0], t[1]};
}

int missedGoals = 0;

// Prints one goal's verdict.
void goal(const char* what, double value, bool met, const char* target)
{
    std::printf("   goal %-52s %8.2f  (%s)  %s\n", what, value, target, met ? "met" : "MISSED");
    if (!met)
        ++missedGoals;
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

constexpr const char* referenceZmmName = "reference zmm fold (bench)";

// Puts what the bench wrote on disk before anything is timed: otherwise
// the system writes it back during the first measurements after it.
void settleWrites()
{
    ::sync();
}

// ---- 1. checksum throughput -------------------------------------------------

// Every checksum this CPU runs, with the register it must give (zlib's
// crc32 is the complement of the section checksum started at all ones):
// the library's forms, the reference 512-bit fold (reference_zmm_crc.h),
// zlib's and libdeflate's crc32.
struct checksumCandidate {
    std::string name;
    std::function<std::uint32_t(const std::uint8_t*, std::size_t)> crc32;
};

std::vector<checksumCandidate> checksumCandidates()
{
    std::vector<checksumCandidate> candidates;
    std::size_t count = 0;
    const fwdesc::crcImplementation* forms = fwdesc::crcImplementations(&count);
    for (std::size_t i = 0; i < count; ++i) {
        if (!forms[i].available())
            continue;
        const fwdesc::crcFunction f = forms[i].run;
        candidates.push_back({forms[i].name, [=](const std::uint8_t* p, std::size_t n) { return ~f(p, n, ~0u); }});
    }
    if (referenceZmmCrcRuns())
        candidates.push_back({referenceZmmName, [](const std::uint8_t* p, std::size_t n) {
                                  return ~referenceZmmCrc(p, n, ~0u);
                              }});
    candidates.push_back({"zlib crc32", [](const std::uint8_t* p, std::size_t n) {
                              return static_cast<std::uint32_t>(crc32(0, p, static_cast<uInt>(n)));
                          }});
    candidates.push_back({"libdeflate crc32", [](const std::uint8_t* p, std::size_t n) {
                              return libdeflate_crc32(0, p, n);
                          }});
    const std::uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    const bytes longer = fwdesc::imagebuild::patternBytes(100000, 9);
    const std::uint32_t expected = static_cast<std::uint32_t>(crc32(0, longer.data(), static_cast<uInt>(longer.size())));
    for (const checksumCandidate& c : candidates)
        if (c.crc32(check, sizeof check) != 0xCBF43926u || c.crc32(longer.data(), longer.size()) != expected) {
            std::printf("%s: wrong checksum\n", c.name.c_str());
            std::exit(1);
        }
    return candidates;
}

// The index of the fastest of the candidates over `size` bytes at `data`
// (the shortest of a few runs each, interleaved).
std::size_t fastestCandidate(const std::vector<checksumCandidate>& candidates, const std::uint8_t* data,
                             std::size_t size)
{
    std::vector<std::function<void()>> runs;
    for (const checksumCandidate& c : candidates)
        runs.push_back([&, data, size] { sink = c.crc32(data, size); });
    const std::vector<double> t = timeAlternating(runs, 5, true);
    return static_cast<std::size_t>(std::min_element(t.begin(), t.end()) - t.begin());
}

// The library's form of that name, where this CPU runs it; else null.
fwdesc::crcFunction libraryForm(const char* name)
{
    std::size_t count = 0;
    const fwdesc::crcImplementation* forms = fwdesc::crcImplementations(&count);
    for (std::size_t i = 0; i < count; ++i)
        if (std::strcmp(forms[i].name, name) == 0 && forms[i].available())
            return forms[i].run;
    return nullptr;
}

void benchChecksums(const settings& s)
{
    constexpr std::size_t size = 8 << 20;
    auto* src = static_cast<std::uint8_t*>(pageAligned(size));
    auto* dst = static_cast<std::uint8_t*>(pageAligned(size));
    const bytes pattern = fwdesc::imagebuild::patternBytes(size, 3);
    std::memcpy(src, pattern.data(), size);
    const int rounds = s.quick ? 5 : 25;

    const std::vector<checksumCandidate> candidates = checksumCandidates();
    std::printf("1. checksum over an 8 MB buffer (ratio = memcpy time / checksum time)\n");
    std::map<std::string, double> times;
    for (const checksumCandidate& c : candidates) {
        const auto [copy, crc] = timePair([=] { std::memcpy(dst, src, size); sink = dst[size - 1]; },
                                          [&] { sink = c.crc32(src, size); }, rounds, true);
        std::printf("   %-28s %7.2f GB/s   memcpy %7.2f GB/s   ratio %.2f\n", c.name.c_str(),
                    static_cast<double>(size) / crc / 1e9, static_cast<double>(size) / copy / 1e9, copy / crc);
        times[c.name] = crc;
    }
    // The library's forms side by side, interleaved in one loop: which is
    // fastest here, and which the library chose.
    std::size_t count = 0;
    const fwdesc::crcImplementation* forms = fwdesc::crcImplementations(&count);
    std::vector<std::string> names;
    std::vector<std::function<void()>> runs;
    for (std::size_t i = 0; i < count; ++i)
        if (forms[i].available() && forms[i].level >= fwdesc::cpuLevel::pclmulqdq) {
            const fwdesc::crcFunction f = forms[i].run;
            names.push_back(forms[i].name);
            runs.push_back([=] { sink = f(src, size, ~0u); });
        }
    const std::string chosen = fwdesc::chosenCrcImplementation();
    std::printf("   the library chose: %s\n", chosen.c_str());
    if (!runs.empty()) {
        const std::vector<double> t = timeAlternating(runs, rounds, true);
        std::map<std::string, double> form;
        for (std::size_t i = 0; i < names.size(); ++i)
            form[names[i]] = t[i];
        const double fastest = *std::min_element(t.begin(), t.end());
        std::printf("   the library's vector forms interleaved:");
        for (std::size_t i = 0; i < names.size(); ++i)
            std::printf("  %s %.2f GB/s", names[i].c_str(), static_cast<double>(size) / t[i] / 1e9);
        std::printf("\n");
        if (form.count(chosen))
            goal("the chosen form, fastest form's time / its time", fastest / form[chosen],
                 fastest / form[chosen] >= 0.9, ">= 0.90");
        if (form.count("vpclmulqdq-avx512") && form.count("vpclmulqdq-avx2"))
            goal("512-bit form, 256-bit form's time / its time",
                 form["vpclmulqdq-avx2"] / form["vpclmulqdq-avx512"],
                 form["vpclmulqdq-avx2"] / form["vpclmulqdq-avx512"] >= 1.7, ">= 1.70");
        else
            std::printf("   512-bit form: this CPU lacks it, goals not applicable\n");
    }
    const double libdeflate = times["libdeflate crc32"];
    if (times.count("pclmulqdq"))
        goal("pclmulqdq form, libdeflate time / its time", libdeflate / times["pclmulqdq"],
             libdeflate / times["pclmulqdq"] >= 0.9, ">= 0.90");
    else
        std::printf("   pclmulqdq form: this CPU lacks it\n");
    if (times.count("vpclmulqdq-avx2"))
        goal("256-bit form, libdeflate time / its time", libdeflate / times["vpclmulqdq-avx2"],
             libdeflate / times["vpclmulqdq-avx2"] >= 1.5, ">= 1.50");
    else
        std::printf("   256-bit form: this CPU lacks it, goal not applicable\n");
    const fwdesc::crcFunction wide = libraryForm("vpclmulqdq-avx512");
    if (wide != nullptr && times.count(referenceZmmName)) {
        const auto [reference, library] = timePair([=] { sink = referenceZmmCrc(src, size, ~0u); },
                                                   [=] { sink = wide(src, size, ~0u); }, rounds, true);
        std::printf("   512-bit form %.2f GB/s, %s %.2f GB/s, interleaved\n", static_cast<double>(size) / library / 1e9,
                    referenceZmmName, static_cast<double>(size) / reference / 1e9);
        goal("512-bit form, reference fold's time / its time", reference / library, reference / library >= 0.9,
             ">= 0.90");
    }
    std::printf("\n");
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

// open, read() in `chunk` pieces (into `buffer`, moving along it when one
// piece takes the whole file), close; with `status`, an fstat between the
// open and the first read, as the library takes one.
std::size_t plainRead(const std::string& path, void* buffer, std::size_t chunk, std::size_t limit,
                      bool status = false)
{
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        std::abort();
    struct stat st;
    if (status && fstat(fd, &st) != 0)
        std::abort();
    std::size_t total = 0;
    ssize_t got;
    while (total < limit && (got = read(fd, static_cast<char*>(buffer) + (chunk >= limit ? total : 0),
                                        chunk >= limit ? limit - total : chunk)) > 0)
        total += static_cast<std::size_t>(got);
    close(fd);
    return total;
}

void requireGood(const std::string& path)
{
    const int status = describePath(path);
    if (status != 0) {
        std::printf("%s: the image is not good (status %d)\n", path.c_str(), status);
        std::exit(1);
    }
}

// Prints "key value" lines for the parent: the read, the call, and the
// read plus each bound's checksum of the bytes read: the fastest checksum
// this CPU has (its index among checksumCandidates(), found here over the
// same bytes) and, where it runs, the reference 512-bit fold.
void measureSectioned(const char* key, const std::string& path, int rounds)
{
    requireGood(path);
    const std::size_t size = fs::file_size(path);
    auto* buffer = static_cast<std::uint8_t*>(pageAligned(size));
    plainRead(path, buffer, size, size);
    const std::vector<checksumCandidate> candidates = checksumCandidates();
    const std::size_t fastest = fastestCandidate(candidates, buffer, size);
    const auto& crc = candidates[fastest].crc32;
    std::vector<std::function<void()>> runs = {
        [&] { plainRead(path, buffer, size, size); },
        [&] {
            plainRead(path, buffer, size, size);
            sink = crc(buffer, size);
        },
        [&] { sink = static_cast<std::uint32_t>(describePath(path)); }};
    if (referenceZmmCrcRuns())
        runs.push_back([&] {
            plainRead(path, buffer, size, size);
            sink = referenceZmmCrc(buffer, size, ~0u);
        });
    const auto t = timeAlternating(runs, rounds);
    std::printf("%s.read %g\n%s.bound %g\n%s.call %g\n%s.fastest %zu\n", key, t[0], key, t[1], key, t[2], key,
                fastest);
    if (referenceZmmCrcRuns())
        std::printf("%s.reference %g\n", key, t[3]);
    std::free(buffer);
}

// The read and the call, `batch` of each in a row; `withStatus` adds the
// read with an fstat (named images: the status the library takes).
void measureChunked(const char* key, const std::string& path, std::size_t chunk, std::size_t limit,
                    int batch, int rounds, bool withStatus = false)
{
    requireGood(path);
    void* buffer = pageAligned(chunk);
    // The call takes the path as the read does, with no copy of it made
    // each time: on a named image that copy is a tenth of the call.
    std::vector<char> callPath(path.begin(), path.end());
    callPath.push_back('\0');
    std::vector<std::function<void()>> runs = {
        [&] { for (int i = 0; i < batch; ++i) plainRead(path, buffer, chunk, limit); },
        [&] {
            for (int i = 0; i < batch; ++i) {
                fwHdr record;
                sink = static_cast<std::uint32_t>(getFirmwareDescription(callPath.data(), &record));
            }
        }};
    if (withStatus)
        runs.push_back([&] { for (int i = 0; i < batch; ++i) plainRead(path, buffer, chunk, limit, true); });
    const auto t = timeAlternating(runs, rounds);
    std::printf("%s.read %g\n%s.call %g\n", key, t[0] / batch, key, t[1] / batch);
    if (withStatus)
        std::printf("%s.statread %g\n", key, t[2] / batch);
    std::free(buffer);
}

// The child that measures 2-4 under the allocator setting it was started with.
int ratiosChild(const fs::path& dir, bool quick)
{
    // Sixty-one rounds of a few milliseconds each: the median of a few
    // hundred milliseconds, which a short burst of other work on a shared
    // machine moves less than it moves the median of a few dozen.
    const int rounds = quick ? 7 : 61;
    measureSectioned("sectioned1", (dir / "sectioned-8m.bin").string(), rounds);
    measureSectioned("sectioned1000", (dir / "sectioned-8m-1000.bin").string(), rounds);
    const std::string fixed = (dir / "fixed-large.bin").string();
    const std::size_t fixedSize = fs::file_size(fixed);
    measureChunked("fixed", fixed, 1 << 20, fixedSize, 1, quick ? 3 : 9);
    for (int run = 0; run < 5; ++run) {
        const std::string key = "named" + std::to_string(run);
        measureChunked(key.c_str(), (dir / "named.bin").string(), 64, 64, 2000, rounds, true);
    }
    return 0;
}

using measurements = std::map<std::string, double>;

measurements runRatiosChild(const std::string& self, const fs::path& dir, bool quick, bool mmapThreshold)
{
    const std::string command = std::string(mmapThreshold ? "MALLOC_MMAP_THRESHOLD_=131072 " : "") + "'" +
                                self + "' --ratios-child '" + dir.string() + "'" + (quick ? " --quick" : "");
    measurements m;
    std::FILE* child = popen(command.c_str(), "r");
    char key[64];
    double value;
    while (child != nullptr && std::fscanf(child, "%63s %lf", key, &value) == 2)
        m[key] = value;
    if (child == nullptr || pclose(child) != 0)
        std::printf("   (the measuring child failed)\n");
    return m;
}

// The median over the five named-image runs of `baseline` / call.
double namedRatio(const measurements& m, const char* baseline)
{
    std::vector<double> r;
    for (int run = 0; run < 5; ++run) {
        const std::string key = "named" + std::to_string(run);
        r.push_back(m.at(key + "." + baseline) / m.at(key + ".call"));
    }
    return median(r);
}

void benchCalls(const std::string& self, const fs::path& dir, bool quick)
{
    const measurements runs[2] = {runRatiosChild(self, dir, quick, false),
                                  runRatiosChild(self, dir, quick, true)};
    const char* setting[2] = {"allocator defaults", "MALLOC_MMAP_THRESHOLD_=131072"};
    for (const measurements& m : runs)
        if (m.count("named4.call") == 0)
            return;
    auto lower = [&](const std::function<double(const measurements&)>& ratio) {
        return std::min(ratio(runs[0]), ratio(runs[1]));
    };
    const struct {
        const char* key;
        const char* title;
    } sectioned[] = {{"sectioned1", "2a. sectioned image, 8,323,072 bytes, one section"},
                     {"sectioned1000", "2b. sectioned image, 8,323,072 bytes, 1,000 sections"}};
    const std::vector<checksumCandidate> candidates = checksumCandidates();
    for (const auto& image : sectioned) {
        const std::string k = image.key;
        std::printf("%s\n", image.title);
        for (int i = 0; i < 2; ++i) {
            const measurements& m = runs[i];
            const auto fastest = static_cast<std::size_t>(m.at(k + ".fastest"));
            std::printf("   %-30s read %7.1f us  call %7.1f us  read/call %.2f\n", setting[i], m.at(k + ".read") * 1e6,
                        m.at(k + ".call") * 1e6, m.at(k + ".read") / m.at(k + ".call"));
            std::printf("   %-30s read + %s (the fastest here) %7.1f us  bound/call %.2f\n", "",
                        fastest < candidates.size() ? candidates[fastest].name.c_str() : "?",
                        m.at(k + ".bound") * 1e6, m.at(k + ".bound") / m.at(k + ".call"));
            if (m.count(k + ".reference"))
                std::printf("   %-30s read + %s %7.1f us  call/that %.2f\n", "", referenceZmmName,
                            m.at(k + ".reference") * 1e6, m.at(k + ".call") / m.at(k + ".reference"));
        }
        const double bound = lower([&](const measurements& m) { return m.at(k + ".bound") / m.at(k + ".call"); });
        const double read = lower([&](const measurements& m) { return m.at(k + ".read") / m.at(k + ".call"); });
        goal("(read + fastest checksum) / call, lower of the two", bound, bound >= 0.87, ">= 0.87");
        goal("read / call, lower of the two", read, read >= 0.5, ">= 0.50");
        if (runs[0].count(k + ".reference") && runs[1].count(k + ".reference")) {
            const double higher = std::max(runs[0].at(k + ".call") / runs[0].at(k + ".reference"),
                                           runs[1].at(k + ".call") / runs[1].at(k + ".reference"));
            goal("call / (read + reference zmm fold), higher of the two", higher, higher <= 1.1, "<= 1.10");
        }
        std::printf("\n");
    }
    std::printf(quick ? "3. fixed-header image, 64 MiB (--quick), against read() in 1 MiB pieces\n"
                      : "3. fixed-header image, 256 MiB, against read() in 1 MiB pieces\n");
    for (int i = 0; i < 2; ++i)
        std::printf("   %-30s read %9.1f us   call %9.1f us   read/call %.2f\n", setting[i],
                    runs[i].at("fixed.read") * 1e6, runs[i].at("fixed.call") * 1e6,
                    runs[i].at("fixed.read") / runs[i].at("fixed.call"));
    const double fixed = lower([](const measurements& m) { return m.at("fixed.read") / m.at("fixed.call"); });
    goal("read / call, lower of the two", fixed, fixed >= 0.82, ">= 0.82");
    std::printf("\n4. named image, median of five runs: the call against open, read 64 bytes, close, and against\n"
                "   the same with the fstat that the refusal of other files needs (docs/design.md)\n");
    for (int i = 0; i < 2; ++i)
        std::printf("   %-30s read %6.2f us   with fstat %6.2f us   call %6.2f us   read/call %.2f   "
                    "(read with fstat)/call %.2f\n",
                    setting[i], runs[i].at("named2.read") * 1e6, runs[i].at("named2.statread") * 1e6,
                    runs[i].at("named2.call") * 1e6, namedRatio(runs[i], "read"), namedRatio(runs[i], "statread"));
    const double named = lower([](const measurements& m) { return namedRatio(m, "statread"); });
    const double plain = lower([](const measurements& m) { return namedRatio(m, "read"); });
    const double bound = lower([](const measurements& m) {
        std::vector<double> r;
        for (int run = 0; run < 5; ++run) {
            const std::string key = "named" + std::to_string(run);
            r.push_back(m.at(key + ".read") / m.at(key + ".statread"));
        }
        return median(r);
    });
    goal("(read with fstat) / call, lower of the two", named, named >= 0.95, ">= 0.95");
    std::printf("   read / call, lower of the two: %.2f, against its bound with the fstat kept, read / (read with "
                "fstat): %.2f\n\n",
                plain, bound);
}

// ---- 5. peak memory -----------------------------------------------------------

// The peak resident set above the start, in KiB, of a fresh process that
// describes `path` once ("-": makes no call). The peak is reset first, so
// what the benchmark itself holds does not count.
long childPeakKiB(const std::string& self, const std::string& path, bool mmapThreshold)
{
    const std::string command = std::string(mmapThreshold ? "MALLOC_MMAP_THRESHOLD_=131072 " : "") + "'" +
                                self + "' --peak-child '" + path + "'";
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

void benchPeakMemory(const std::string& self, const std::vector<std::pair<std::string, std::string>>& images)
{
    std::printf("5. peak memory of one call, above a process that makes none (the higher of the two allocator settings)\n");
    long worst = 0;
    for (const auto& [title, path] : images) {
        long peak = 0;
        for (bool threshold : {false, true})
            peak = std::max(peak, childPeakKiB(self, path, threshold) - childPeakKiB(self, "-", threshold));
        std::printf("   %-34s %+8.2f MiB (file: %.2f MiB)\n", title.c_str(), static_cast<double>(peak) / 1024.0,
                    static_cast<double>(fs::file_size(path)) / 1048576.0);
        worst = std::max(worst, peak);
    }
    goal("largest peak over the base, MiB", static_cast<double>(worst) / 1024.0, worst <= 1024, "<= 1.00");
    std::printf("\n");
}

// ---- 6. the tool ----------------------------------------------------------------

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

// Peak memory of a command is its ru_maxrss, which counts the process from
// its fork: forked from this benchmark once it holds large buffers, every
// command would seem that large. So a small process forked at start-up runs
// the commands and reports their peaks.
struct peakRunner {
    std::FILE* commands = nullptr;
    std::FILE* peaks = nullptr;
};

peakRunner runner;

[[noreturn]] void runCommandsForPeaks(std::FILE* commands, std::FILE* peaks)
{
    char line[4096];
    while (std::fgets(line, sizeof line, commands) != nullptr) {
        line[std::strcspn(line, "\n")] = '\0';
        const std::string command = std::string("exec ") + line;
        const pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        struct rusage usage {};
        const long peak = pid > 0 && wait4(pid, &status, 0, &usage) == pid ? usage.ru_maxrss : -1;
        std::fprintf(peaks, "%ld\n", peak);
        std::fflush(peaks);
    }
    _exit(0);
}

void startPeakRunner()
{
    int toRunner[2], fromRunner[2];
    if (pipe(toRunner) != 0 || pipe(fromRunner) != 0)
        return;
    const pid_t pid = fork();
    if (pid == 0) {
        close(toRunner[1]);
        close(fromRunner[0]);
        runCommandsForPeaks(fdopen(toRunner[0], "r"), fdopen(fromRunner[1], "w"));
    }
    close(toRunner[0]);
    close(fromRunner[1]);
    runner.commands = fdopen(toRunner[1], "w");
    runner.peaks = fdopen(fromRunner[0], "r");
}

// The peak resident set, in KiB, of `command` run through the shell.
long peakOfCommand(const std::string& command)
{
    long peak = -1;
    if (runner.commands == nullptr || std::fprintf(runner.commands, "%s\n", command.c_str()) < 0 ||
        std::fflush(runner.commands) != 0 || std::fscanf(runner.peaks, "%ld", &peak) != 1)
        return -1;
    return peak;
}

unsigned cores()
{
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

// A manifest hashes each file in the reading that judges it, so it costs
// no more than describing the files and hashing them apart: the bound is
// `fwdesc -r --json -j 1` plus `openssl dgst -sha256` (whose SHA-256 uses
// the CPU's SHA instructions, as the tool's does), all on one thread.
void benchManifest(const settings& s, const fs::path& tree, int copies)
{
    const std::string glob = tree.string() + "/*.bin";
    const std::string manifest = s.tool + " manifest -j 1 -r " + tree.string() + " > /dev/null 2>&1";
    const std::string json = s.tool + " -r --json -j 1 " + tree.string() + " > /dev/null 2>&1";
    const std::string openssl = "openssl dgst -sha256 " + glob + " > /dev/null";
    if (std::system("command -v openssl > /dev/null") != 0) {
        std::printf("6b. fwdesc manifest: skipped (no openssl)\n\n");
        return;
    }
    std::printf("6b. fwdesc manifest -j 1 over %d copies of the 8 MB sectioned image, five runs\n", copies);
    std::vector<double> ratios;
    for (int run = 1; run <= 5; ++run) {
        const auto t = timeAlternating({[&] { timeCommand(manifest, 1); }, [&] { timeCommand(json, 1); },
                                        [&] { timeCommand(openssl, 1); }},
                                       s.quick ? 1 : 3);
        ratios.push_back(t[0] / (t[1] + t[2]));
        std::printf("   run %d: manifest %.3f s   -r --json %.3f s + openssl dgst %.3f s   ratio %.2f\n", run, t[0],
                    t[1], t[2], ratios.back());
    }
    const double worst = *std::max_element(ratios.begin(), ratios.end());
    const double typical = median(ratios);
    goal("manifest / (--json + openssl dgst), median of five", typical, typical <= 1.0, "<= 1.00");
    std::printf("   (the slowest of the five: %.2f)\n\n", worst);
}

void benchToolOnLargeImages(const settings& s, const std::string& sectioned)
{
    const fs::path tree = s.dir / "large";
    const int copies = s.quick ? 20 : 100;
    fs::create_directories(tree);
    for (int i = 0; i < copies; ++i)
        fs::copy_file(sectioned, tree / ("image-" + std::to_string(i) + ".bin"));
    settleWrites();
    const std::string glob = tree.string() + "/*.bin";
    const unsigned n = cores();
    const int rounds = s.quick ? 3 : 7;
    const std::string parallelCat = "find " + tree.string() + " -name '*.bin' -print0 | xargs -0 -P " +
                                    std::to_string(n) + " -n " + std::to_string((static_cast<unsigned>(copies) + n - 1) / n) +
                                    " cat > /dev/null";
    timeCommand("cat " + glob + " > /dev/null", 1); // warm the page cache
    const auto t = timeAlternating(
        {[&] { timeCommand("cat " + glob + " > /dev/null", 1); },
         [&] { timeCommand(s.tool + " -j 1 -r " + tree.string() + " > /dev/null 2>&1", 1); },
         [&] { timeCommand(parallelCat, 1); },
         [&] { timeCommand(s.tool + " -r " + tree.string() + " > /dev/null 2>&1", 1); }},
        rounds);
    std::printf("6a. fwdesc -r over %d copies of the 8 MB sectioned image\n", copies);
    std::printf("   -j 1:       fwdesc %.3f s   cat %.3f s\n", t[1], t[0]);
    goal("fwdesc -j 1 / cat", t[1] / t[0], t[1] / t[0] <= 2.0, "<= 2.00");
    std::printf("   -j %u (default): fwdesc %.3f s   xargs -P %u cat %.3f s\n", n, t[3], n, t[2]);
    goal("fwdesc default -j / parallel cat", t[3] / t[2], t[3] / t[2] <= 2.0, "<= 2.00");

    const std::string small = (s.dir / "named.bin").string();
    const long base = peakOfCommand(s.tool + " -j 1 " + small + " > /dev/null 2>&1");
    const long one = peakOfCommand(s.tool + " -j 1 -r " + tree.string() + " > /dev/null 2>&1");
    const long all = peakOfCommand(s.tool + " -r " + tree.string() + " > /dev/null 2>&1");
    std::printf("   peak memory: base (one small file) %.2f MiB, -j 1 %.2f MiB, -j %u %.2f MiB\n",
                static_cast<double>(base) / 1024, static_cast<double>(one) / 1024, n,
                static_cast<double>(all) / 1024);
    goal("-j 1: MiB over the base", static_cast<double>(one - base) / 1024, one - base <= 2048, "<= 2.00");
    goal("default -j: MiB over the base per thread", static_cast<double>(all - base) / 1024 / n,
         all - base <= 2048L * n, "<= 2.00");
    std::printf("\n");
    benchManifest(s, tree, copies);
    fs::remove_all(tree);
}

// A tree of `files` small images, 1,000 to a directory.
void writeSmallTree(const fs::path& tree, int files)
{
    const bytes images[3] = {
        fwdesc::imagebuild::namedImage("kevro-a.345-67.X/", 200),
        fwdesc::imagebuild::sectionedImage({{0x00010700, 1, fwdesc::imagebuild::patternBytes(200)}}),
        fwdesc::imagebuild::fixedHeaderImage({}, fwdesc::imagebuild::patternBytes(100))};
    for (int i = 0; i < files; ++i) {
        const fs::path sub = tree / ("d" + std::to_string(i / 1000));
        if (i % 1000 == 0)
            fs::create_directories(sub);
        fwdesc::imagebuild::writeFile((sub / ("image-" + std::to_string(i) + ".bin")).string(), images[i % 3]);
    }
    settleWrites();
}

void benchToolOnTrees(const settings& s)
{
    const int sizes[2] = {s.quick ? 2000 : 10000, s.quick ? 20000 : 100000};
    const int rounds = s.quick ? 3 : 5;
    // What a run costs beside its files (start-up, threads, exit): a run
    // over a tree of 100 files, whose time is subtracted along with them.
    const int fewFiles = 100;
    const fs::path few = s.dir / "tree-few";
    writeSmallTree(few, fewFiles);
    const std::string fewCommand = s.tool + " -r " + few.string() + " > /dev/null 2>&1";
    timeCommand(fewCommand, 1);
    const double startup = timeCommand(fewCommand, 2 * rounds + 1);
    double rate[2];
    long peak[2];
    std::printf("6b. fwdesc -r over trees of small images (1,000 a directory), start-up excluded\n"
                "   (a run over %d files, %.1f ms, and its files are subtracted)\n", fewFiles, startup * 1e3);
    for (int i = 0; i < 2; ++i) {
        const fs::path tree = s.dir / ("tree-" + std::to_string(sizes[i]));
        writeSmallTree(tree, sizes[i]);
        const std::string command = s.tool + " -r " + tree.string() + " > /dev/null 2>&1";
        timeCommand(command, 1);
        const double t = timeCommand(command, rounds);
        rate[i] = (sizes[i] - fewFiles) / std::max(t - startup, 1e-6);
        peak[i] = peakOfCommand(s.tool + " -r " + tree.string() + " > /dev/null 2>&1");
        std::printf("   %6d files: %.3f s, %.0f files/s, peak memory %.2f MiB\n", sizes[i], t, rate[i],
                    static_cast<double>(peak[i]) / 1024);
        fs::remove_all(tree);
    }
    fs::remove_all(few);
    const double speed = std::min(rate[0], rate[1]) / std::max(rate[0], rate[1]);
    goal("files/s, slower / faster tree", speed, speed >= 0.8, ">= 0.80");
    goal("peak memory growth, larger tree over smaller, MiB", static_cast<double>(peak[1] - peak[0]) / 1024,
         peak[1] - peak[0] <= 1024, "<= 1.00");
    std::printf("\n");
}

void benchToolAgainstFile(const settings& s)
{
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
    settleWrites();
    const std::string glob = tree.string() + "/*/*.bin";
    const int rounds = s.quick ? 3 : 7;
    timeCommand("cat " + glob + " > /dev/null", 1); // warm the page cache
    const double cat = timeCommand("cat " + glob + " > /dev/null", rounds);
    const double tool = timeCommand(s.tool + " -r " + tree.string() + " > /dev/null 2>&1", rounds);
    const bool haveFile = std::system("command -v file > /dev/null 2>&1") == 0;
    std::printf("6c. fwdesc describe -r over %d small images\n", files);
    std::printf("   fwdesc %.3f s   cat %.3f s\n", tool, cat);
    goal("fwdesc / cat", tool / cat, tool / cat <= 2.0, "<= 2.00");
    if (haveFile) {
        const double file = timeCommand("file -b " + glob + " > /dev/null", rounds);
        goal("file -b / fwdesc", file / tool, file / tool >= 10, ">= 10.00");
    } else {
        std::printf("   file -b: not installed\n");
    }
    fs::remove_all(tree);
}

// -r against the file system's own speed: find listing and several cat
// reading, over 100,000 and 1,000,000 small images (4 KiB, 1,000 a
// directory) on tmpfs where there is one, with as many cats as the tool's
// default -j; and the tool's peak memory, which must not grow with the tree.
void benchToolAgainstFind(const settings& s)
{
    const int sizes[2] = {s.quick ? 10000 : 100000, s.quick ? 100000 : 1000000};
    const int rounds = 5;
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : s.dir;
    const unsigned n = cores();
    std::printf("6d. fwdesc -r --json against find -print0 | xargs -0 -P %u cat, small images on %s\n", n,
                base.c_str());
    const bytes image =
        fwdesc::imagebuild::fixedHeaderImage({}, fwdesc::imagebuild::patternBytes(4096 - 512));
    long peak[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        const fs::path tree = base / ("fwdesc-bench-find-" + std::to_string(getpid()) + "-" + std::to_string(i));
        for (int f = 0; f < sizes[i]; ++f) {
            const fs::path sub = tree / ("d" + std::to_string(f / 1000));
            if (f % 1000 == 0)
                fs::create_directories(sub);
            fwdesc::imagebuild::writeFile((sub / ("image-" + std::to_string(f) + ".bin")).string(), image);
        }
        settleWrites();
        const std::string tool = s.tool + " -r --json " + tree.string() + " > /dev/null 2>&1";
        const std::string find = "find " + tree.string() + " -type f -print0 | xargs -0 -P " + std::to_string(n) +
                                 " cat > /dev/null";
        timeCommand(find, 1); // the page cache and the dentries, warm
        const double toolTime = timeCommand(tool, rounds);
        const double findTime = timeCommand(find, rounds);
        peak[i] = peakOfCommand(tool);
        std::printf("   %7d files: fwdesc %.3f s, find | xargs cat %.3f s, peak memory %.2f MiB\n", sizes[i],
                    toolTime, findTime, static_cast<double>(peak[i]) / 1024);
        goal("fwdesc -r / find | xargs cat", toolTime / findTime, toolTime <= findTime, "<= 1.00");
        fs::remove_all(tree, ec);
    }
    goal("peak memory growth, 10x the files, MiB", static_cast<double>(peak[1] - peak[0]) / 1024,
         peak[1] - peak[0] <= 2048, "<= 2.00");
    std::printf("\n");
}

// ---- images -------------------------------------------------------------------

std::string writeSectioned(const fs::path& dir, const char* name, int sections)
{
    const std::string path = (dir / name).string();
    const std::size_t total = fwdesc::maxSectionedFileSize;
    const std::size_t each = total / static_cast<std::size_t>(sections);
    std::vector<fwdesc::imagebuild::section> list;
    for (int i = 0; i < sections; ++i) {
        const std::size_t body = (i + 1 == sections ? total - each * static_cast<std::size_t>(i) : each) - 16;
        list.push_back({i % 2 ? 0x0001F5F5u : 0x00010700u, static_cast<std::uint32_t>(i),
                        fwdesc::imagebuild::patternBytes(body, static_cast<std::uint32_t>(i + 1))});
    }
    fwdesc::imagebuild::writeFile(path, fwdesc::imagebuild::sectionedImage(list));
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
    if (argc >= 3 && std::strcmp(argv[1], "--ratios-child") == 0)
        return ratiosChild(argv[2], argc == 4 && std::strcmp(argv[3], "--quick") == 0);
    settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick")
            s.quick = true;
        else if (arg == "--manifest")
            s.manifestOnly = true;
        else if (arg == "--against-find")
            s.againstFindOnly = true;
        else if (arg == "--tool" && i + 1 < argc)
            s.tool = argv[++i];
        else if (arg == "--dir" && i + 1 < argc)
            s.dir = argv[++i];
        else {
            std::fprintf(stderr,
                         "usage: fwdesc_bench [--quick] [--manifest | --against-find] [--tool PATH] [--dir DIR]\n");
            return 64;
        }
    }
    startPeakRunner();
    if (s.dir.empty())
        s.dir = fs::temp_directory_path() / ("fwdesc-bench-" + std::to_string(getpid()));
    fs::create_directories(s.dir);
    const std::string self = fs::canonical("/proc/self/exe").string();

    if (s.manifestOnly && !s.tool.empty()) {
        const fs::path tree = s.dir / "large";
        const int copies = s.quick ? 20 : 100;
        const std::string sectioned = writeSectioned(s.dir, "sectioned-8m.bin", 1);
        fs::create_directories(tree);
        for (int i = 0; i < copies; ++i)
            fs::copy_file(sectioned, tree / ("image-" + std::to_string(i) + ".bin"));
        settleWrites();
        timeCommand("cat " + tree.string() + "/*.bin > /dev/null", 1); // warm the page cache
        benchManifest(s, tree, copies);
        std::printf("%d goal%s missed\n", missedGoals, missedGoals == 1 ? "" : "s");
        fs::remove_all(s.dir);
        return 0;
    }
    if (s.againstFindOnly && !s.tool.empty()) {
        benchToolAgainstFind(s);
        std::printf("%d goal%s missed\n", missedGoals, missedGoals == 1 ? "" : "s");
        fs::remove_all(s.dir);
        return 0;
    }
    benchChecksums(s);
    const std::string sectioned = writeSectioned(s.dir, "sectioned-8m.bin", 1);
    const std::string sectioned1000 = writeSectioned(s.dir, "sectioned-8m-1000.bin", 1000);
    const std::size_t fixedSize = s.quick ? (64u << 20) : (256u << 20);
    const std::string fixed = writeFixed(s.dir, "fixed-large.bin", fixedSize, fixedSize - 512);
    const std::string named = (s.dir / "named.bin").string();
    fwdesc::imagebuild::writeFile(named, fwdesc::imagebuild::namedImage("kevro-alpha-bet.345-67.QR8/", 4096));
    settleWrites();
    benchCalls(self, s.dir, s.quick);
    fs::remove(fixed);

    const std::string huge = writeFixed(s.dir, "fixed-1g.bin", std::uintmax_t{1} << 30, 4096);
    settleWrites();
    benchPeakMemory(self, {{"1 GiB fixed-header image", huge},
                           {"8 MB sectioned image, one section", sectioned},
                           {"8 MB sectioned image, 1,000 sections", sectioned1000},
                           {"named image", named}});
    fs::remove(huge);

    if (s.tool.empty()) {
        std::printf("6. the tool: skipped (no --tool)\n");
    } else {
        benchToolOnLargeImages(s, sectioned);
        benchToolOnTrees(s);
        benchToolAgainstFile(s);
        benchToolAgainstFind(s);
    }
    std::printf("\n%d goal%s missed\n", missedGoals, missedGoals == 1 ? "" : "s");
    std::error_code ec;
    fs::remove_all(s.dir, ec);
    return 0;
}
