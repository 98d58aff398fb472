// The parent's own test: a file that does not exist cannot be judged.
#include <fwdesc.h>

int main()
{
    char path[] = "/nonexistent/image.bin";
    fwHdr record{};
    return getFirmwareDescription(path, &record) == fwStatusFailed ? 0 : 1;
}
