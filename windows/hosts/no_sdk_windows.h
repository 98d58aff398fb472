// The few declarations of <windows.h> that host.cpp uses, as the Windows
// SDK has them, for building it where there is no SDK (Debian). The
// functions come from kernel32.dll through an import library made from
// kernel32.def.
#ifndef FWDESC_NO_SDK_WINDOWS_H
#define FWDESC_NO_SDK_WINDOWS_H

// On 32-bit x86, __stdcall has the callee pop the arguments and adds their byte count to the
// symbol name, so a prototype without it would not link or would unbalance the stack. x64 has a
// single convention and ignores the word.
#define WINAPI __stdcall

typedef int BOOL;
typedef unsigned int UINT;
typedef unsigned long DWORD;
#if defined(_WIN64)
typedef long long INT_PTR;
typedef long long LONG_PTR;
typedef unsigned long long ULONG_PTR;
#else
typedef int INT_PTR;
typedef long LONG_PTR;
typedef unsigned long ULONG_PTR;
#endif
typedef void* HANDLE;
typedef struct HINSTANCE__* HMODULE;
typedef const char* LPCSTR;
typedef INT_PTR(WINAPI* FARPROC)();

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define GENERIC_READ 0x80000000UL
#define FILE_SHARE_READ 0x00000001UL
#define OPEN_EXISTING 3UL
#define FILE_ATTRIBUTE_NORMAL 0x00000080UL
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define MAX_PATH 260
#define MAKEINTRESOURCEA(i) ((LPCSTR)((ULONG_PTR)((unsigned short)(i))))

extern "C" {
__declspec(dllimport) HANDLE WINAPI CreateFileA(LPCSTR fileName, DWORD access, DWORD shareMode,
                                                void* security, DWORD disposition,
                                                DWORD attributes, HANDLE templateFile);
__declspec(dllimport) BOOL WINAPI ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read,
                                           void* overlapped);
__declspec(dllimport) BOOL WINAPI WriteFile(HANDLE file, const void* buffer, DWORD size,
                                            DWORD* written, void* overlapped);
__declspec(dllimport) BOOL WINAPI CloseHandle(HANDLE object);
__declspec(dllimport) HANDLE WINAPI GetStdHandle(DWORD which);
__declspec(dllimport) __declspec(noreturn) void WINAPI ExitProcess(UINT exitCode);
__declspec(dllimport) HMODULE WINAPI LoadLibraryA(LPCSTR fileName);
__declspec(dllimport) FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name);
__declspec(dllimport) DWORD WINAPI SearchPathA(LPCSTR path, LPCSTR fileName, LPCSTR extension,
                                               DWORD bufferLength, char* buffer, char** filePart);
}

#endif
