// Test helper for the end-to-end cases under memcheck: runs the tool's main once
// for each request it reads, all in this one process, so that valgrind starts
// once for many runs instead of once for each (some 0.5 s a start). It is the
// tool's own code, compiled with the same flags, as in each_file.cpp.
//
// A request is a series of NUL-terminated fields on standard input: the time
// zone (TZ), the folder to run in, the number of arguments, then the arguments.
// After each run it writes a unit separator (US), main's exit status and a
// record separator (RS), after whatever main printed. The tool sees /dev/null
// as its standard input, as the end-to-end runs give it, or none with
// --close-stdin: the requests come through a descriptor of their own.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

// The tool's own definition, with its main renamed so that this one is linked.
#define main lastwrite_main
#include "main.cpp" // NOLINT(bugprone-suspicious-include)
#undef main

namespace {

// One NUL-terminated field; false at the end of the input, or in a field cut short.
bool read_field(std::FILE *in, std::string &field)
{
    field.clear();
    for (int c = std::getc(in); c != EOF; c = std::getc(in)) {
        if (c == '\0')
            return true;
        field.push_back(static_cast<char>(c));
    }
    return false;
}

// Moves the requests off descriptor 0, which becomes /dev/null or is closed.
std::FILE *take_requests(bool close_stdin)
{
    const int requests = fcntl(0, F_DUPFD_CLOEXEC, 3);
    if (requests < 0)
        return nullptr;
    if (close_stdin) {
        close(0);
    } else {
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null < 0 || dup2(null, 0) < 0)
            return nullptr;
        close(null);
    }
    return fdopen(requests, "rb");
}

} // namespace

int main(int argc, char *argv[])
{
    const bool close_stdin = argc == 2 && std::strcmp(argv[1], "--close-stdin") == 0;
    if (argc > 2 || (argc == 2 && !close_stdin)) {
        static_cast<void>(std::fputs("usage: main_loop [--close-stdin] <REQUESTS\n", stderr));
        return 2;
    }
    std::FILE *in = take_requests(close_stdin);
    if (in == nullptr)
        return 1;

    int status = 0;
    std::string zone;
    std::string folder;
    std::string count;
    while (status == 0 && read_field(in, zone)) {
        char *end = nullptr;
        if (!read_field(in, folder) || !read_field(in, count)) {
            status = 1;
            break;
        }
        const unsigned long arguments = std::strtoul(count.c_str(), &end, 10);
        std::vector<std::string> args(1, "lastwrite");
        if (count.empty() || *end != '\0' || arguments > 16) {
            status = 1;
            break;
        }
        for (unsigned long i = 0; i < arguments && status == 0; ++i) {
            args.emplace_back();
            if (!read_field(in, args.back()))
                status = 1;
        }
        if (status != 0 || setenv("TZ", zone.c_str(), 1) != 0 || chdir(folder.c_str()) != 0) {
            status = 1;
            break;
        }
        std::vector<char *> pointers;
        pointers.reserve(args.size() + 1);
        for (std::string &arg : args)
            pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        const int result = lastwrite_main(static_cast<int>(args.size()), pointers.data());
        if (std::printf("\037%d\036", result) < 0 || std::fflush(stdout) != 0)
            status = 1;
    }
    return std::fclose(in) == 0 ? status : 1;
}
