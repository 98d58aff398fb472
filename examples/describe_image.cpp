// A minimal host: describes each file named on the command line.
#include <cstdio>

#include <fwdesc.h>

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        // Zeroed anew for each file, so nothing carries over from the file before.
        fwHdr record{};
        const int status = getFirmwareDescription(argv[i], &record);
        std::printf("%s: status %d\n", argv[i], status);
        // Any other non-zero status is a set of bits over a filled record, so it is still printed.
        if (status == fwStatusFailed)
            continue;
        std::printf("  imageType   0x%X\n  productCode 0x%X\n", record.imageType,
                    record.productCode);
        // Text that fills its field has no NUL, so the precision stops printf at 128 characters
        // here.
        std::printf("  description %.*s\n", int(sizeof record.description), record.description);
        std::printf("  vendor      %.*s\n", int(sizeof record.vendor), record.vendor);
        std::printf("  product     %.*s\n", int(sizeof record.product), record.product);
    }
    return 0;
}
