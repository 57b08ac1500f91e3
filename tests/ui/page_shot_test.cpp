// The toolkit gallery rendered in a real window under Xvfb (Mesa's software
// OpenGL) and compared with reference PNGs that were looked at once.
// OLVANE_UPDATE_SHOTS=1 writes new references instead of comparing.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include "core/files/process.h"
#include "support/build_paths.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

struct Shot {
    const char* name;
    std::vector<std::string> args;
};

const Shot kShots[] = {
    {"gallery-dark", {"--theme", "dark", "--do", "hover Играть; wait 20"}},
    {"gallery-midnight", {"--theme", "midnight", "--accent", "cyan"}},
    {"gallery-graphite", {"--theme", "graphite", "--accent", "green"}},
    {"gallery-light", {"--theme", "light", "--accent", "amber"}},
    {"gallery-confirm", {"--theme", "dark", "--do", "click Удалить сборку; wait 20"}},
    {"gallery-modal-combo", {"--theme", "light", "--scale", "1.25", "--do", "click Открыть окно; wait 20; click 1.20.1; wait 20"}},
};

struct Image {
    int w = 0, h = 0;
    std::vector<unsigned char> px;
};

Image load(const fs::path& p) {
    Image img;
    int comp = 0;
    unsigned char* data = stbi_load(p.c_str(), &img.w, &img.h, &comp, 4);
    if (data) {
        img.px.assign(data, data + size_t(img.w) * size_t(img.h) * 4);
        stbi_image_free(data);
    }
    return img;
}

// Share of pixels whose largest channel difference exceeds the tolerance.
double differing(const Image& a, const Image& b, int tolerance) {
    size_t bad = 0;
    for (size_t i = 0; i < a.px.size(); i += 4) {
        int d = 0;
        for (size_t c = 0; c < 3; ++c) d = std::max(d, std::abs(int(a.px[i + c]) - int(b.px[i + c])));
        bad += d > tolerance;
    }
    return double(bad) / double(a.px.size() / 4);
}

TEST(PageShot, GalleryMatchesReferences) {
    if (!fs::exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
    const fs::path refDir = mc::test::sourceDir() / "tests/ui/reference";
    const bool update = std::getenv("OLVANE_UPDATE_SHOTS") != nullptr;
    mc::test::TempDir tmp;
    // one after another: xvfb-run -a picks a display number and parallel starts can collide
    for (const auto& shot : kShots) {
        SCOPED_TRACE(shot.name);
        const fs::path out = update ? refDir / (std::string(shot.name) + ".png") : tmp / (std::string(shot.name) + ".png");
        // Mesa keeps a few allocations until exit; the test run's ASAN_OPTIONS would
        // override the tool's own "no leak check" default, so it is set here.
        std::vector<std::string> args{"-a", "-s", "-screen 0 1280x800x24", "/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0",
                                      mc::test::pageShotBinary(), "--page", "gallery", "--out", out.string()};
        args.insert(args.end(), shot.args.begin(), shot.args.end());
        const auto r = mc::runCapture("/usr/bin/xvfb-run", args, tmp.path(), 120);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        if (update) continue;
        const Image got = load(out), want = load(refDir / (std::string(shot.name) + ".png"));
        ASSERT_FALSE(want.px.empty()) << "no reference: run with OLVANE_UPDATE_SHOTS=1 and look at it";
        ASSERT_EQ(got.w, want.w);
        ASSERT_EQ(got.h, want.h);
        EXPECT_LT(differing(got, want, 16), 0.003) << "differs from " << shot.name << ".png; got " << out;
    }
}

} // namespace
