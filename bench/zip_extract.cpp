// Extracts a whole zip archive into a folder, as "unzip -qo archive -d folder" does.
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
    mc::ZipReader::ExtractStats stats;
    zip.extractPrefix(argv[2], "", {}, nullptr, &stats);
    if (stats.failed != 0 || stats.skipped != 0) {
        std::fprintf(stderr, "bench_zip: %d failed, %d skipped\n", stats.failed, stats.skipped);
        return 1;
    }
    std::printf("%d\n", stats.written);
    return 0;
}
