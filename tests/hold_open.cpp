// Test helper for Windows: holds a file open for writing, as another program
// might, until its standard input ends. Writes "ready" once it holds the file.
#include <windows.h>

#include <cstdio>

// Its own failures go to standard error, for the test to show; a failure to
// write them there has nowhere else to go.
int main(int argc, char *argv[])
{
    if (argc != 2) {
        static_cast<void>(std::fputs("usage: hold_open FILE\n", stderr));
        return 2;
    }
    HANDLE file = CreateFileA(argv[1], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        static_cast<void>(std::fprintf(stderr, "hold_open: cannot open %s: error %d\n", argv[1],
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
