// Test helper for Linux: prints the machine's name as uname gives it to a program
// of this build, which under qemu-user is the emulated machine's.
#include <sys/utsname.h>

#include <cstdio>

int main()
{
    utsname name{};
    if (uname(&name) != 0) {
        std::perror("uname");
        return 1;
    }
    std::puts(name.machine);
    return 0;
}
