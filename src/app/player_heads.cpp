#include "app/player_heads.h"

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <imgui.h>

#include "accounts/skin.h"
#include "core/base/main_thread.h"
#include "core/base/system.h"
#include "core/base/text.h"
#include "core/base/thread_pool.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/net/http.h"
#include "online/backend_url.h"
#include "ui/lucide_icons.h"
#include "ui/motion.h"
#include "ui/widgets.h"

namespace fs = std::filesystem;

namespace mc::common {

namespace {

enum class HeadState { Requested, Cut, Ready, Failed };

struct HeadRequests {
    std::mutex mutex;
    std::map<std::string, HeadState> states;  // one try per key and run, unless its skin is reset or its head evicted
    std::map<std::string, std::vector<std::uint8_t>> cut;  // waiting for an upload
    int frame = 0;  // the frame the uploads are counted for
    int uploads = 0;
    // per name: resets so far (a head fetched before the last one is stale)
    // and whether its heads come from the default skin now
    std::map<std::string, int> resets;
    std::set<std::string> defaulted;
};

HeadRequests& requests() {
    static auto* r = new HeadRequests;  // pool workers may still post at exit
    return *r;
}

// Smaller answers are error pages, not skins.
constexpr std::size_t kMinSkinBody = 100;

// Whether one more head may be uploaded in this frame. Without an ImGui
// context (tests) there are no frames to spread them over.
bool mayUpload(HeadRequests& reqs) {
    if (!ImGui::GetCurrentContext()) return true;
    if (const int frame = ImGui::GetFrameCount(); frame != reqs.frame) {
        reqs.frame = frame;
        reqs.uploads = 0;
    }
    return reqs.uploads++ < kHeadUploadsPerFrame;
}

// Under the mutex: the cut head becomes the key's texture.
ui::Images::Texture* upload(HeadRequests& reqs, const std::string& key, const std::vector<std::uint8_t>& pixels) {
    ui::Images::Texture* t = ui::Images::instance().fromPixels(key, kHeadSize, kHeadSize, pixels.data(), true);
    // one the cache would not take is not cut again and again
    reqs.states[key] = t ? HeadState::Ready : HeadState::Failed;
    return t;
}

} // namespace

std::string headKey(const std::string& name, const std::string& skinPath) {
    return "head:" + name + "|" + skinPath;
}

fs::path headCopyPath(const std::string& name) {
    return paths::skinsDir() / util::utf8ToPath(util::sanitizeFileName(name) + "_head_src.png");
}

bool headCopyFresh(const fs::path& copy, std::int64_t nowMs) {
    std::error_code ec;
    const auto written = fs::last_write_time(copy, ec);
    if (ec) return false;
    const auto sys = std::chrono::file_clock::to_sys(written);
    const std::int64_t writtenMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
    return nowMs - writtenMs < kHeadCopyFreshMs;
}

std::string headSkinBytes(const std::string& name, const std::string& skinPath) {
    std::string bytes;
    if (!skinPath.empty()) bytes = util::readFile(util::utf8ToPath(skinPath)).value_or(std::string());
    if (!bytes.empty()) return bytes;

    const fs::path copy = headCopyPath(name);
    std::string stale;
    std::error_code ec;
    if (fs::exists(copy, ec)) {
        std::string held = util::readFile(copy).value_or(std::string());
        if (headCopyFresh(copy, util::nowMs())) return held;
        stale = std::move(held);
    }
    const http::Response r = http::get(backend::skinRawUrl(name), {}, 10);
    if (r.error.empty() && r.status >= 200 && r.status <= 299 && r.body.size() > kMinSkinBody) {
        util::writeFileAtomic(copy, r.body);
        return r.body;
    }
    return stale;
}

namespace {

// The default skin, written over name's disk copy: the server holds none for
// name after a reset, whenever its answer to the reset comes.
std::string defaultHeadBytes(const std::string& name) {
    const fs::path copy = headCopyPath(name);
    const http::Response r = http::get(backend::skinRawUrl(""), {}, 10);
    if (r.error.empty() && r.status >= 200 && r.status <= 299 && r.body.size() > kMinSkinBody) {
        util::writeFileAtomic(copy, r.body);
        return r.body;
    }
    std::error_code ec;
    fs::remove(copy, ec);
    return {};
}

} // namespace

ui::Images::Texture* playerHeadTexture(const std::string& name, const std::string& skinPath) {
    const std::string key = headKey(name, skinPath);
    if (auto* t = ui::Images::instance().find(key)) return t;
    auto& reqs = requests();
    int resets = 0;
    bool defaulted = false;
    {
        std::lock_guard lock(reqs.mutex);
        const auto it = reqs.states.find(key);
        if (it != reqs.states.end() && it->second == HeadState::Cut) {
            const auto pixels = reqs.cut.find(key);
            if (!mayUpload(reqs)) {
                ui::requestFrames(1);
                return nullptr;
            }
            ui::Images::Texture* t = upload(reqs, key, pixels->second);
            reqs.cut.erase(pixels);
            return t;
        }
        // Ready but not in the cache: the cache let it go, so it is cut again
        // (from the disk copy, mostly); a failed or pending one is not.
        if (it != reqs.states.end() && it->second != HeadState::Ready) return nullptr;
        reqs.states[key] = HeadState::Requested;
        resets = reqs.resets[name];
        defaulted = skinPath.empty() && reqs.defaulted.count(name) > 0;
    }
    ThreadPool::instance().enqueue([key, name, skinPath, resets, defaulted] {
        // headFromPng reads the image size from the header first, so a skin of
        // any other size is refused before its pixels are decoded.
        std::vector<std::uint8_t> pixels =
            skin::headFromPng(defaulted ? defaultHeadBytes(name) : headSkinBytes(name, skinPath), kHeadSize);
        postToMain([key, name, resets, pixels = std::move(pixels)]() mutable {
            auto& reqs = requests();
            std::lock_guard lock(reqs.mutex);
            if (reqs.resets[name] != resets) return;  // the skin was reset meanwhile: asked again
            if (pixels.empty()) {
                reqs.states[key] = HeadState::Failed;
                return;
            }
            if (mayUpload(reqs)) {
                upload(reqs, key, pixels);
                return;
            }
            reqs.states[key] = HeadState::Cut;
            reqs.cut[key] = std::move(pixels);
            ui::requestFrames(1);
        });
    });
    return nullptr;
}

void resetPlayerHead(const std::string& name) {
    const std::string prefix = headKey(name, "");
    {
        auto& reqs = requests();
        std::lock_guard lock(reqs.mutex);
        ++reqs.resets[name];
        reqs.defaulted.insert(name);
        for (auto it = reqs.states.begin(); it != reqs.states.end();)
            it = it->first.rfind(prefix, 0) == 0 ? reqs.states.erase(it) : std::next(it);
        for (auto it = reqs.cut.begin(); it != reqs.cut.end();)
            it = it->first.rfind(prefix, 0) == 0 ? reqs.cut.erase(it) : std::next(it);
    }
    ui::Images::instance().invalidatePrefix(prefix);
}

void drawPlayerHead(const std::string& name, const std::string& skinPath, float size, float rounding) {
    ui::image(playerHeadTexture(name, skinPath), ImVec2(size, size), rounding, ImVec4(0, 0, 0, 0), ui::icon::user);
}

} // namespace mc::common
