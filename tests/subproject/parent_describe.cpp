// The parent's installed program: prints the status of each file named.
#include <cstdio>

#include <fwdesc.h>

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        fwHdr record{};
        std::printf("%s: %d\n", argv[i], getFirmwareDescription(argv[i], &record));
    }
    return 0;
}
