// instance-probe FOLDER [hold]: takes the single-instance lock in FOLDER and
// prints "primary" or "secondary" (a secondary has sent "show"). With "hold"
// a primary keeps the lock, and prints each "show" it gets, until killed.

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/single_instance.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    mc::platform::InstanceLock lock(argv[1]);
    std::printf("%s\n", lock.primary() ? "primary" : "secondary");
    std::fflush(stdout);
    if (!lock.primary() || argc < 3 || std::strcmp(argv[2], "hold") != 0) return lock.primary() ? 10 : 0;
    lock.setHandlers({[] {
                          std::printf("show\n");
                          std::fflush(stdout);
                      },
                      {}});
    for (;;) ::pause();
}
