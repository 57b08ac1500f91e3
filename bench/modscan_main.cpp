// Scans the mods folder of a game folder once and prints how long it took.
// Usage: bench_modscan <game folder>

#include <chrono>
#include <cstdio>

#include "mods/scan.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <game folder>\n", argv[0]);
        return 2;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const auto files = mc::mods::scan(argv[1], mc::store::Mods);
    const auto t1 = std::chrono::steady_clock::now();
    std::size_t withMeta = 0;
    for (const auto& f : files) withMeta += !f.modId.empty() && f.sha1.size() == 40;
    std::printf("files %zu with metadata %zu scan %.3f ms\n", files.size(), withMeta,
                std::chrono::duration<double, std::milli>(t1 - t0).count());
    return withMeta == files.size() ? 0 : 1;
}
