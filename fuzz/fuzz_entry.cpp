// Fuzzes getFirmwareDescription through a file: each input is written to a
// file of this process's own in a memory-backed directory (or $TMPDIR when
// set), described, and the file removed again. Checks the record and
// status rules that hold for any input.
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "fuzz_target.h"
#include "fwdesc.h"

namespace {

const std::string& inputPath()
{
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        if (dir == nullptr || *dir == '\0')
            dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        return std::string(dir) + "/fwdesc-fuzz-" + std::to_string(getpid()) + ".bin";
    }();
    return path;
}

bool isPossibleStatus(int status)
{
    switch (status) {
    case -1: case 0: case 1: case 2: case 3: case 8: case 10: return true;
    default: return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::FILE* file = std::fopen(inputPath().c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, file) == size);
    std::fclose(file);

    fwHdr record;
    std::memset(&record, 0xA5, sizeof record);
    std::string path = inputPath();
    const int status = getFirmwareDescription(path.data(), &record);
    std::remove(path.c_str());
    FUZZ_CHECK(isPossibleStatus(status));
    if (size < 64) {
        FUZZ_CHECK(status == -1);
        for (std::size_t i = 0; i < sizeof record; ++i)
            FUZZ_CHECK(reinterpret_cast<const std::uint8_t*>(&record)[i] == 0xA5);
    } else {
        FUZZ_CHECK(record.recordTag == 4);
    }
    if (status == 0 && size >= 5 && std::memcmp(&record.productCode, "RVEK", 4) == 0)
        FUZZ_CHECK(record.imageType <= 1);
    return 0;
}
