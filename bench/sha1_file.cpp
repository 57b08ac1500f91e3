// Prints the SHA-1 of each file named on the command line, as sha1sum does.
#include <cstdio>

#include "core/files/hash.h"

int main(int argc, char** argv) {
    int rc = 0;
    for (int i = 1; i < argc; ++i) {
        auto digest = mc::hash::sha1File(argv[i]);
        if (!digest) {
            std::fprintf(stderr, "bench_sha1: cannot read %s\n", argv[i]);
            rc = 1;
            continue;
        }
        std::printf("%s  %s\n", digest->c_str(), argv[i]);
    }
    return rc;
}
