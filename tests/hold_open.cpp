// Test helper for Windows: holds a file open for reading or for writing, as
// another program might, until its standard input ends. Writes "ready" once it
// holds the file.
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char *argv[])
{
    if (argc != 3 || (std::strcmp(argv[1], "read") != 0 && std::strcmp(argv[1], "write") != 0)) {
        std::fputs("usage: hold_open read|write FILE\n", stderr);
        return 2;
    }
    const DWORD access = std::strcmp(argv[1], "read") == 0 ? GENERIC_READ : GENERIC_WRITE;
    HANDLE file =
        CreateFileA(argv[2], access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "hold_open: cannot open %s: error %d\n", argv[2],
                     static_cast<int>(GetLastError()));
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    CloseHandle(file);
    return 0;
}
