// The checksum's forms side by side, on any system the library builds
// for (the Windows DLLs' too, under wine): each form this CPU runs over an
// 8 MB buffer and over 64 KiB, the shortest of interleaved rounds, the
// form the library chose, and each form's speed against the one before it
// in the library's table.
//
//   fwdesc_crc_rates [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "checksum/dispatch.h"
#include "image_builder.h"

namespace {

using clockType = std::chrono::steady_clock;

volatile std::uint32_t sink;

// Seconds per pass over `size` bytes of each form, the shortest of
// `rounds` interleaved timings, each long enough for a coarse clock.
std::vector<double> timeForms(const std::vector<fwdesc::crcImplementation>& forms, const std::uint8_t* data,
                              std::size_t size, int rounds)
{
    const int passes = static_cast<int>(std::max<std::size_t>(1, (32u << 20) / size));
    std::vector<double> best(forms.size(), 1e30);
    for (int r = 0; r < rounds; ++r)
        for (std::size_t i = 0; i < forms.size(); ++i) {
            const auto start = clockType::now();
            std::uint32_t crc = 0xFFFFFFFFu;
            for (int p = 0; p < passes; ++p)
                crc = forms[i].run(data, size, crc);
            const double t = std::chrono::duration<double>(clockType::now() - start).count() / passes;
            sink = crc;
            best[i] = std::min(best[i], t);
        }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    std::size_t count = 0;
    const fwdesc::crcImplementation* table = fwdesc::crcImplementations(&count);
    std::vector<fwdesc::crcImplementation> forms;
    for (std::size_t i = 0; i < count; ++i)
        if (table[i].available())
            forms.push_back(table[i]);
    const fwdesc::imagebuild::bytes data = fwdesc::imagebuild::patternBytes(8 << 20, 3);
    std::printf("checksum forms this CPU runs (%d-bit build), GB/s, the best of %d interleaved rounds\n",
                static_cast<int>(sizeof(void*) * 8), rounds);
    for (std::size_t size : {std::size_t{8} << 20, std::size_t{64} << 10}) {
        const std::vector<double> t = timeForms(forms, data.data(), size, rounds);
        std::printf("  over %zu KiB:\n", size >> 10);
        for (std::size_t i = 0; i < forms.size(); ++i) {
            std::printf("    %-20s %7.2f", forms[i].name, static_cast<double>(size) / t[i] / 1e9);
            if (i > 0)
                std::printf("   %.2fx %s", t[i - 1] / t[i], forms[i - 1].name);
            std::printf("\n");
        }
    }
    std::printf("the library chose: %s\n", fwdesc::chosenCrcImplementation());
    return 0;
}
