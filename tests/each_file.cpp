// Test helper for the differential test: runs the tool's main once for each
// file named on its command line, all in this one process, and after each run
// writes a unit separator (US), main's exit status and a record separator (RS),
// as the test reads a run of the program itself. It is the tool's own code,
// compiled with the same flags; what it saves is a program's start for each
// file, which under qemu-user or the sanitizers costs 10 to 30 ms.
#include <cstdio>

// The tool's own definition, with its main renamed so that this one is linked.
#define main lastwrite_main
#include "main.cpp" // NOLINT(bugprone-suspicious-include)
#undef main

int main(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        char *args[] = {argv[0], argv[i], nullptr};
        const int status = lastwrite_main(2, args);
        if (std::printf("\037%d\036", status) < 0)
            return 1;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
