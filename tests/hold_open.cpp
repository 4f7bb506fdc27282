// Test helper for Windows: holds a file open for reading or for writing, as
// another program might, until its standard input ends. Writes "ready" once it
// holds the file.
#include <windows.h>

#include <cstdio>
#include <cstring>

// Its own failures go to standard error, for the test to show; a failure to
// write them there has nowhere else to go.
int main(int argc, char *argv[])
{
    if (argc != 3 || (std::strcmp(argv[1], "read") != 0 && std::strcmp(argv[1], "write") != 0)) {
        static_cast<void>(std::fputs("usage: hold_open read|write FILE\n", stderr));
        return 2;
    }
    const DWORD access = std::strcmp(argv[1], "read") == 0 ? GENERIC_READ : GENERIC_WRITE;
    HANDLE file =
        CreateFileA(argv[2], access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        static_cast<void>(std::fprintf(stderr, "hold_open: cannot open %s: error %d\n", argv[2],
                                       static_cast<int>(GetLastError())));
        return 1;
    }
    // The test runs the tool once it reads this line.
    if (std::puts("ready") == EOF || std::fflush(stdout) != 0)
        return 1;
    while (std::getchar() != EOF) {
    }
    CloseHandle(file);
    return 0;
}
