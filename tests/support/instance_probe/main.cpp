// instance-probe FOLDER [hold]: takes the single-instance lock in FOLDER and
// prints "primary" or "secondary" (a secondary has sent "show"). With "hold"
// a primary keeps the lock, and prints each "show" it gets, until killed.
//
// instance-probe --data DIR [hold]: the launcher's own lock on the data folder
// DIR (its socket in the runtime folder of XDG_RUNTIME_DIR); prints "primary",
// "handed-over" or "elsewhere <pid> <host>".

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/single_instance.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (std::strcmp(argv[1], "--data") == 0 && argc >= 3) {
        using mc::platform::InstanceRole;
        const InstanceRole role = mc::platform::singleInstanceAcquire(argv[2]);
        if (role == InstanceRole::Primary) std::printf("primary\n");
        else if (role == InstanceRole::HandedOver) std::printf("handed-over\n");
        else {
            const auto holder = mc::platform::singleInstanceHolder();
            std::printf("elsewhere %ld %s\n", holder.pid, holder.host.c_str());
        }
        std::fflush(stdout);
        if (role != InstanceRole::Primary || argc < 4 || std::strcmp(argv[3], "hold") != 0)
            return role == InstanceRole::Primary ? 10 : 0;
        mc::platform::setSingleInstanceHandlers({[] {
                                                     std::printf("show\n");
                                                     std::fflush(stdout);
                                                 },
                                                 {}});
        for (;;) ::pause();
    }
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
