// A Windows host of fwdesc.dll, built the ways hosts are built: linked
// with fwdesc.lib by an MSVC-ABI compiler, linked with libfwdesc.dll.a by
// MinGW g++ through the CMake package, or loading the DLL at run time
// (FWDESC_HOST_LOADS_DLL). It uses nothing but kernel32, so the MSVC-ABI
// builds go without any C runtime: they start at their own entry point
// (FWDESC_HOST_OWN_ENTRY) and must not need memset or memcpy either.
//
// A host that loads the DLL says so when the fwdesc.dll it finds is of
// the other architecture ("fwdesc.dll is a 32-bit DLL; this host is
// 64-bit"); a linked one cannot start then.
//
// In the current directory, cases.txt holds one line "NAME STATUS" per
// case. For each, the host describes NAME.bin into a record whose bytes
// are all 0xA5, and compares the status with STATUS and the whole record
// with the 516 bytes of NAME.record. It prints a line per case and exits
// with the number of failed cases, or 100 when there is no case to run.
#if __has_include(<windows.h>)
#include <windows.h>
#else
#include "no_sdk_windows.h"
#endif

#include "fwdesc.h"

namespace {

void print(const char* text)
{
    DWORD length = 0;
    while (text[length] != '\0')
        ++length;
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, nullptr);
}

void printNumber(int value)
{
    char digits[16];
    char* p = digits + sizeof digits;
    *--p = '\0';
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        *--p = static_cast<char>('0' + magnitude % 10u);
        magnitude /= 10u;
    } while (magnitude != 0);
    if (value < 0)
        *--p = '-';
    print(p);
}

// Reads up to `capacity` bytes of the file at `path`: the count read, or
// -1 when it cannot be opened or read.
long readFile(const char* path, void* buffer, DWORD capacity)
{
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return -1;
    DWORD got = 0;
    const BOOL ok = ReadFile(file, buffer, capacity, &got, nullptr);
    CloseHandle(file);
    return ok ? static_cast<long>(got) : -1;
}

#if defined(FWDESC_HOST_LOADS_DLL)
using describeFn = int(__cdecl*)(char*, fwHdr*);

// The DLL's export: MSVC's name of the function, with 64-bit pointers
// (E) on x64.
#if defined(_WIN64)
constexpr char exportName[] = "?getFirmwareDescription@@YAHPEADPEAUfwHdr@@@Z";
#else
constexpr char exportName[] = "?getFirmwareDescription@@YAHPADPAUfwHdr@@@Z";
#endif

constexpr int hostBits = static_cast<int>(sizeof(void*) * 8);

// The pointer size, in bits, of the PE file at `path`: 32 for machine
// 014C (x86), 64 for 8664 (x64), 0 for any other or no PE file.
int dllBits(const char* path)
{
    static unsigned char header[4096];
    const long size = readFile(path, header, sizeof header);
    if (size < 64)
        return 0;
    const unsigned long pe = header[60] | header[61] << 8 | header[62] << 16 | static_cast<unsigned long>(header[63]) << 24;
    if (pe + 6 > static_cast<unsigned long>(size) || header[pe] != 'P' || header[pe + 1] != 'E' ||
        header[pe + 2] != 0 || header[pe + 3] != 0)
        return 0;
    const unsigned machine = header[pe + 4] | header[pe + 5] << 8;
    return machine == 0x14C ? 32 : machine == 0x8664 ? 64 : 0;
}

// Loads fwdesc.dll and finds the function by its name; ordinal 1 must
// give the same address. Null when either fails.
describeFn findDescribe()
{
    HMODULE dll = LoadLibraryA("fwdesc.dll");
    if (dll == nullptr)
        return nullptr;
    auto describe = reinterpret_cast<describeFn>(GetProcAddress(dll, exportName));
    auto byOrdinal = reinterpret_cast<describeFn>(GetProcAddress(dll, MAKEINTRESOURCEA(1)));
    return describe == byOrdinal ? describe : nullptr;
}

// A DLL of the other architecture does not load. When the fwdesc.dll on
// the search path is one, says so and returns true.
bool saidOtherArchitecture()
{
    char found[MAX_PATH];
    if (SearchPathA(nullptr, "fwdesc.dll", nullptr, MAX_PATH, found, nullptr) == 0)
        return false;
    const int bits = dllBits(found);
    if (bits == 0 || bits == hostBits)
        return false;
    print("fwdesc.dll is a ");
    printNumber(bits);
    print("-bit DLL; this host is ");
    printNumber(hostBits);
    print("-bit\n");
    return true;
}

describeFn loadedDescribe = nullptr;

int describeImage(char* path, fwHdr* record)
{
    return loadedDescribe(path, record);
}
#else
// Linked with an import library: a plain call.
int describeImage(char* path, fwHdr* record)
{
    return getFirmwareDescription(path, record);
}
#endif

// `name` (of `length` characters) followed by `suffix`, in `out` of 260
// characters; false when it does not fit.
bool joinPath(char (&out)[260], const char* name, unsigned length, const char* suffix)
{
    unsigned at = 0;
    for (unsigned i = 0; i < length; ++i) {
        if (at + 1 >= sizeof out)
            return false;
        out[at++] = name[i];
    }
    for (const char* s = suffix; *s != '\0'; ++s) {
        if (at + 1 >= sizeof out)
            return false;
        out[at++] = *s;
    }
    out[at] = '\0';
    return true;
}

// Statically allocated: no stack probes, and the cases list may be long.
char caseList[8192];
unsigned char expected[sizeof(fwHdr) + 1];

// Describes one image; returns whether status and record are the expected.
bool runCase(const char* name, unsigned length, int expectedStatus)
{
    char imagePath[260];
    char recordPath[260];
    if (!joinPath(imagePath, name, length, ".bin") || !joinPath(recordPath, name, length, ".record")) {
        print("case name too long\n");
        return false;
    }
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), name, length, &written, nullptr);
    if (readFile(recordPath, expected, sizeof expected) != static_cast<long>(sizeof(fwHdr))) {
        print(": no 516-byte expected record\n");
        return false;
    }

    fwHdr record;
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&record);
    for (unsigned i = 0; i < sizeof record; ++i)
        bytes[i] = 0xA5;
    const int status = describeImage(imagePath, &record);

    bool same = status == expectedStatus;
    if (!same) {
        print(": status ");
        printNumber(status);
        print(", expected ");
        printNumber(expectedStatus);
    }
    for (unsigned i = 0; i < sizeof record; ++i) {
        if (bytes[i] != expected[i]) {
            print(": the record differs first at byte ");
            printNumber(static_cast<int>(i));
            same = false;
            break;
        }
    }
    print(same ? ": same status and record\n" : "\n");
    return same;
}

int runCases()
{
#if defined(FWDESC_HOST_LOADS_DLL)
    loadedDescribe = findDescribe();
    if (loadedDescribe == nullptr) {
        if (!saidOtherArchitecture())
            print("fwdesc.dll or its export not found\n");
        return 100;
    }
#endif
    const long size = readFile("cases.txt", caseList, sizeof caseList - 1);
    if (size <= 0 || size >= static_cast<long>(sizeof caseList - 1)) {
        print("cannot read cases.txt\n");
        return 100;
    }
    caseList[size] = '\0';

    int cases = 0;
    int failed = 0;
    for (const char* line = caseList; *line != '\0';) {
        const char* name = line;
        unsigned length = 0;
        while (name[length] != ' ' && name[length] != '\n' && name[length] != '\0')
            ++length;
        const char* p = name + length;
        while (*p == ' ')
            ++p;
        const bool negative = *p == '-';
        if (negative)
            ++p;
        int status = 0;
        while (*p >= '0' && *p <= '9')
            status = status * 10 + (*p++ - '0');
        while (*p != '\n' && *p != '\0')
            ++p;
        line = *p == '\n' ? p + 1 : p;
        if (length == 0)
            continue;
        ++cases;
        if (!runCase(name, length, negative ? -status : status))
            ++failed;
    }
    printNumber(cases - failed);
    print(" of ");
    printNumber(cases);
    print(" cases gave the expected status and record\n");
    return cases == 0 ? 100 : failed;
}

} // namespace

#if defined(FWDESC_HOST_OWN_ENTRY)
// Without a C runtime the program starts here (lld-link /entry:hostEntry).
extern "C" void __cdecl hostEntry()
{
    ExitProcess(static_cast<UINT>(runCases()));
}
#else
int main()
{
    return runCases();
}
#endif
