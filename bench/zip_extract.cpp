// Extracts a whole zip archive into a folder, as "unzip -qo archive -d folder" does.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "core/archive/zip.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_zip ARCHIVE DEST\n");
        return 2;
    }
    mc::ZipReader zip;
    if (!zip.open(argv[1])) {
        std::fprintf(stderr, "bench_zip: cannot open %s\n", argv[1]);
        return 1;
    }
    // An extraction never makes its target folder; unzip -d makes it, so ours does too, inside the timing.
    if (::mkdir(argv[2], 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "bench_zip: cannot make %s\n", argv[2]);
        return 1;
    }
    mc::ZipReader::ExtractStats stats;
    zip.extractPrefix(argv[2], "", {}, nullptr, &stats);
    if (stats.failed != 0 || stats.skipped != 0) {
        std::fprintf(stderr, "bench_zip: %d failed, %d skipped\n", stats.failed, stats.skipped);
        return 1;
    }
    std::printf("%d\n", stats.written);
    return 0;
}
