/*
 * Keeps GL textures by key and fills them in the background. The first request for a key queues a
 * fetch and decode on the pool and returns null; the task leaves its pixels in the ready list and
 * wakes the main thread, where processUploads turns them into a texture that later requests
 * return. One mutex guards the entries, the ready list and the in-flight count. Functions that
 * create, fill or delete textures need the thread that owns the GL context. A returned pointer is
 * good until its entry is evicted or invalidated, so ask again each frame instead of storing it.
 */
#include "ui/images.h"

#include <GL/gl.h>

#include "core/base/main_thread.h"
#include "core/base/system.h"
#include "core/base/thread_pool.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/hash.h"
#include "core/files/paths.h"
#include "core/net/http.h"

namespace mc::ui {

namespace {
// Neither atomic nor guarded by the cache's mutex, so it belongs to the UI thread.
std::uint64_t g_textureGeneration = 0;
} // namespace

std::uint64_t textureGeneration() { return g_textureGeneration; }
void noteTextureChange() { ++g_textureGeneration; }

GlTextureOps realGlTextureOps() {
    GlTextureOps ops;
    ops.create = [] {
        GLuint id = 0;
        glGenTextures(1, &id);
        return std::uint32_t(id);
    };
    ops.upload = [](std::uint32_t id, int w, int h, const unsigned char* rgba, bool nearest) {
        glBindTexture(GL_TEXTURE_2D, id);
        // The filter has to be set: GL's default minifying filter expects mipmaps, and with just
        // level 0 uploaded the texture would be incomplete.
        const GLint filter = nearest ? GL_NEAREST : GL_LINEAR;
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
        // Clamping stops linear filtering from blending in the opposite edge at the borders.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        // Rows are tightly packed; this overrides whatever alignment other GL code left set.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    };
    ops.destroy = [](std::uint32_t id) {
        GLuint name = id;
        glDeleteTextures(1, &name);
    };
    return ops;
}

Images::Images() : gl(realGlTextureOps()) {}
Images::~Images() = default;

Images& Images::instance() {
    // Never destroyed: pool tasks may still finish while the process exits.
    static Images* images = new Images();
    return *images;
}

std::size_t Images::readyCount() {
    std::lock_guard lock(mutex);
    return ready.size();
}

void Images::setGlOps(GlTextureOps ops) {
    std::lock_guard lock(mutex);
    gl = std::move(ops);
}

std::size_t Images::entryCount() {
    std::lock_guard lock(mutex);
    return entries.size();
}

// Returns the entry once its texture exists, otherwise null, both while loading and after a
// failure. A failed key is not tried again until its entry is evicted or invalidated.
Images::Texture* Images::request(const std::string& key, int maxSize, std::function<std::string()> fetch,
                                 bool nearest) {
    std::lock_guard lock(mutex);
    Texture& e = entries[key];
    // Refreshed even while loading or failed, so an entry that is still being asked for does not
    // age out.
    e.lastUsedMs = util::nowMs();
    if (e.id != 0) return &e;
    if (!e.loading && !e.failed) {
        e.loading = true;
        e.nearest = nearest;
        // Counted before the task is queued, so hasPending reports the load from the start.
        ++inFlight;
        // The task holds a bare this pointer, which is why the shared instance must outlive the
        // pool's work.
        ThreadPool::instance().enqueue([this, key, maxSize, fetch = std::move(fetch), nearest]() mutable {
            Decoded d;
            d.key = std::move(key);
            d.nearest = nearest;
            try {
                std::string bytes;
                try {
                    bytes = fetch();
                } catch (...) {
                    // A fetch that throws is treated like one that returned nothing: the load
                    // fails.
                    bytes.clear();
                }
                int w = 0, h = 0;
                d.failed = bytes.empty() || !decode(bytes, maxSize, d.pixels, w, h);
                d.width = w;
                d.height = h;
            } catch (...) {
                // out of memory while decoding: the load still ends, as a failure
                d.pixels.clear();
                d.pixels.shrink_to_fit();
                d.failed = true;
            }
            if (d.failed) d.width = d.height = 0;
            {
                // The result is added and the count lowered under one lock, so hasPending cannot
                // see a moment when the load is in neither place.
                std::lock_guard lk(mutex);
                ready.push_back(std::move(d));
                --inFlight;
            }
            wakeMainThread();
        });
    }
    return nullptr;
}

// The size is part of the key, so one file asked for at 32 and at 256 has two entries. The file is
// read on the pool; an unreadable one yields no bytes and so a failed entry.
Images::Texture* Images::file(const std::filesystem::path& path, int maxSize) {
    if (path.empty()) return nullptr;
    return request("file:" + util::pathToUtf8(path) + "#" + std::to_string(maxSize), maxSize,
                   [path] { return util::readFile(path).value_or(std::string()); }, false);
}

Images::Texture* Images::url(const std::string& url, int maxSize) {
    if (url.empty()) return nullptr;
    return request(url + "#" + std::to_string(maxSize), maxSize,
                   [url]() -> std::string {
                       // The disk name hashes the address without the size, so different sizes
                       // share one download. The first two hex digits name a subfolder: a hash
                       // starting ab12 is stored under img/ab.
                       const std::string h = hash::sha1Hex(url);
                       const auto path = paths::cacheDir() / "img" / h.substr(0, 2) / h;
                       if (auto cached = util::readFile(path)) return *cached;
                       const auto r = http::get(url, {}, 20);
                       // Anything but a 2xx answer returns before the write, so error pages do not
                       // enter the disk cache.
                       if (!r.error.empty() || r.status < 200 || r.status > 299) return {};
                       // made owner-only: the launcher's own folder by its mark, wherever the cache leads
                       paths::ensurePrivateDir(paths::cacheDir() / "img");
                       util::writeFileAtomic(path, r.body);
                       return r.body;
                   },
                   false);
}

// Looks the entry up first so that bytes is copied just when a load has to start. The key must
// identify the content: while an entry exists, neither new bytes nor another maxSize has an
// effect.
Images::Texture* Images::memory(const std::string& key, const std::string& bytes, int maxSize) {
    const std::string full = "mem:" + key;
    {
        std::lock_guard lock(mutex);
        auto it = entries.find(full);
        if (it != entries.end() && (it->second.id != 0 || it->second.loading || it->second.failed)) {
            it->second.lastUsedMs = util::nowMs();
            return it->second.id != 0 ? &it->second : nullptr;
        }
    }
    // The lock above is released by now, as request takes the same non-recursive mutex. A maxSize
    // of 64 or less selects nearest filtering, which keeps small images sharp-edged.
    return request(full, maxSize, [bytes] { return bytes; }, maxSize <= 64);
}

// Uploads at once on the calling thread. Calling again with the same key replaces the pixels in
// the same texture.
Images::Texture* Images::fromPixels(const std::string& key, int width, int height, const unsigned char* rgba,
                                    bool nearest) {
    // uploaded straight from the caller's pixels: no copy of them is kept
    std::lock_guard lock(mutex);
    Texture& e = entries[key];
    e.lastUsedMs = util::nowMs();
    e.loading = false;
    e.failed = false;
    uploadTexture(e, width, height, rgba, nearest);
    return &e;
}

// Starts no load. The key must be the full stored one, including any "file:" or "mem:" prefix and
// size suffix.
Images::Texture* Images::find(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = entries.find(key);
    if (it == entries.end() || it->second.id == 0) return nullptr;
    it->second.lastUsedMs = util::nowMs();
    return &it->second;
}

// The caller holds the mutex. An existing texture id is reused, so a change of pixels cannot be
// seen from the id; the generation counter reports it.
void Images::uploadTexture(Texture& entry, int width, int height, const unsigned char* rgba, bool nearest) {
    if (entry.id == 0) entry.id = gl.create();
    gl.upload(entry.id, width, height, rgba, nearest);
    entry.width = width;
    entry.height = height;
    noteTextureChange();
}

void Images::processUploads(int maxCount) {
    std::vector<Decoded> batch;
    {
        std::lock_guard lock(mutex);
        // With maxCount 4 and 10 results ready, 4 are taken and 6 stay; zero or a negative count
        // takes none.
        const size_t n = std::min(size_t(maxCount > 0 ? maxCount : 0), ready.size());
        batch.assign(std::make_move_iterator(ready.begin()), std::make_move_iterator(ready.begin() + long(n)));
        ready.erase(ready.begin(), ready.begin() + long(n));
    }
    for (auto& d : batch) {
        // Locked per image, so pool tasks can deliver results between uploads.
        std::lock_guard lock(mutex);
        Texture& e = entries[d.key];
        e.loading = false;
        if (d.failed)
            e.failed = true;
        else
            uploadTexture(e, d.width, d.height, d.pixels.data(), d.nearest);
    }
    if (!batch.empty()) {
        bool more;
        {
            std::lock_guard lock(mutex);
            more = !ready.empty();
        }
        // Asks for another pass, since the tasks that queued the remaining results have already
        // sent their wake-ups.
        if (more) wakeMainThread();
    }
    evict();
}

bool Images::hasPending() {
    std::lock_guard lock(mutex);
    return inFlight > 0 || !ready.empty();
}

// Does nothing below 600 entries. Above that, entries unused for over two minutes go, failed ones
// included, which lets them be tried again. Loading entries stay because their result is still to
// come.
void Images::evict() {
    std::lock_guard lock(mutex);
    if (entries.size() < 600) return;
    const std::int64_t now = util::nowMs();
    for (auto it = entries.begin(); it != entries.end();) {
        if (now - it->second.lastUsedMs > 120000 && !it->second.loading) {
            if (it->second.id != 0) gl.destroy(it->second.id);
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
}

// The prefix is tried bare and behind "file:" and "mem:", so a folder's path drops the files under
// it at every size. Deletes textures, so it needs the GL thread.
void Images::invalidatePrefix(const std::string& prefix) {
    std::lock_guard lock(mutex);
    for (auto it = entries.begin(); it != entries.end();) {
        const std::string& k = it->first;
        const bool match = k.starts_with(prefix) || k.starts_with("file:" + prefix) || k.starts_with("mem:" + prefix);
        if (match) {
            if (it->second.id != 0) gl.destroy(it->second.id);
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace mc::ui
