// The loader's entry: loading and unloading the library does nothing of
// its own, for every notification.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}
