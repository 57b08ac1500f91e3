// bench_decode make DIR         writes a corpus of PNG, JPEG and WebP photos-like images
// bench_decode shrink DIR SIZE  decodes and shrinks every file of DIR to SIZE px the way
//                               the image cache does: on the shared pool, one task per file
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <vector>

#include <stb/stb_image_write.h>
#include <webp/encode.h>

#include "core/base/thread_pool.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "ui/images.h"

namespace fs = std::filesystem;

namespace {

// Adds noise of up to 12 steps either way to slow sine waves, so neighbouring pixels follow a
// smooth curve with grain on top. The generator is seeded from the argument, so a picture can be
// made again from its size and seed.
std::vector<unsigned char> picture(int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-12, 12);
    // The seed also sets the wave lengths: seed 9 gives fx = 0.004 + 2 * 0.002 = 0.008 and fy =
    // 0.006 + 4 * 0.002 = 0.014.
    const float fx = 0.004f + float(seed % 7) * 0.002f, fy = 0.006f + float(seed % 5) * 0.002f;
    std::vector<unsigned char> px(size_t(w) * size_t(h) * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Rows are packed without padding, which the stride of w * 3 given to the encoders in
            // make relies on.
            unsigned char* p = &px[(size_t(y) * size_t(w) + size_t(x)) * 3];
            const float a = std::sin(float(x) * fx) * std::cos(float(y) * fy);
            const float b = std::sin(float(x + y) * fx * 0.7f);
            p[0] = static_cast<unsigned char>(std::clamp(int(128 + 100 * a) + noise(rng), 0, 255));
            p[1] = static_cast<unsigned char>(std::clamp(int(128 + 90 * b) + noise(rng), 0, 255));
            // a - b lies between -2 and 2, so blue can sink towards 90 - 120 - 12 = -42. The clamp
            // makes that 0, where the bare cast would wrap it to 214.
            p[2] = static_cast<unsigned char>(std::clamp(int(90 + 60 * (a - b)) + noise(rng), 0, 255));
        }
    return px;
}

// The stb writers may hand over a file in several pieces, so each call adds to the string behind
// ctx.
void append(void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size_t(size));
}

int make(const fs::path& dir) {
    fs::create_directories(dir);
    const int sizes[][2] = {{1920, 1080}, {1600, 1200}, {1280, 720}, {1024, 768}, {2048, 1365}, {800, 1200}};
    for (unsigned i = 0; i < 30; ++i) {
        // Sizes repeat every 6 files and formats every 3, so a size keeps its format: 1920x1080
        // and 1024x768 become PNG, 1600x1200 and 2048x1365 JPEG, the other two WebP.
        const int w = sizes[i % 6][0], h = sizes[i % 6][1];
        const auto px = picture(w, h, i);
        std::string out;
        const char* ext;
        switch (i % 3) {
        case 0:
            stbi_write_png_to_func(append, &out, w, h, 3, px.data(), w * 3);
            ext = "png";
            break;
        case 1:
            stbi_write_jpg_to_func(append, &out, w, h, 3, px.data(), 85);
            ext = "jpg";
            break;
        default: {
            uint8_t* data = nullptr;
            const size_t n = WebPEncodeRGB(px.data(), w, h, w * 3, 80, &data);
            out.assign(reinterpret_cast<const char*>(data), n);
            // The encoder allocated this buffer, so it goes back through WebPFree once out holds a
            // copy.
            WebPFree(data);
            ext = "webp";
        }
        }
        char name[32];
        std::snprintf(name, sizeof name, "img%02u.%s", i, ext);
        if (!mc::util::writeFileAtomic(dir / name, out)) return 1;
    }
    return 0;
}

int shrink(const fs::path& dir, int size) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) files.push_back(e.path());
    std::atomic<int> failed{0};
    std::vector<std::future<void>> done;
    // Each task owns a copy of its path but shares the counter by reference, so the tasks must be
    // done before failed is read or goes out of scope.
    for (const auto& f : files)
        done.push_back(mc::ThreadPool::instance().submit([f, size, &failed] {
            std::vector<unsigned char> rgba;
            int w = 0, h = 0;
            const auto bytes = mc::util::readFile(f);
            // An unreadable file, a failed decode and a result that is too big count alike: with
            // size 256, a longer side of 257 is a failure.
            if (!bytes || !mc::ui::Images::decode(*bytes, size, rgba, w, h) || std::max(w, h) > size) ++failed;
        }));
    for (auto& d : done) d.get();
    std::printf("%zu files, %d failed\n", files.size(), failed.load());
    return failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    // A mode given without a folder is treated as no mode, which leads to the usage text and exit
    // code 2.
    const std::string mode = argc > 2 ? argv[1] : "";
    if (mode == "make") return make(argv[2]);
    if (mode == "shrink" && argc > 3) return shrink(argv[2], std::atoi(argv[3]));
    std::fprintf(stderr, "usage: bench_decode make DIR | shrink DIR SIZE\n");
    return 2;
}
