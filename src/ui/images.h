#pragma once
// The image texture cache: image files, web images, encoded bytes in memory
// and raw pixels become GL textures. Loads run on the shared pool; only the
// uploads run on the UI thread, a few per frame.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace mc::ui {

// The GL calls of the cache, replaceable so tests run without a GL context.
struct GlTextureOps {
    std::function<std::uint32_t()> create;
    std::function<void(std::uint32_t id, int w, int h, const unsigned char* rgba, bool nearest)> upload;
    std::function<void(std::uint32_t id)> destroy;
};
// The real GL calls (glGenTextures, glTexImage2D, glDeleteTextures).
GlTextureOps realGlTextureOps();

// Why an image file could never be shown (Russian, for the user), read from
// its header alone so that it can be asked the moment a file is picked;
// empty when it can be.
std::string imageFileProblem(const std::filesystem::path& file);

// Counts changes of texture pixels (UI thread): a frame drawn with the same
// texture ids as the one on screen can still look different.
std::uint64_t textureGeneration();
void noteTextureChange();

class Images {
public:
    struct Texture {
        std::uint32_t id = 0;
        std::int32_t width = 0;
        std::int32_t height = 0;
        bool loading = false;
        bool failed = false;
        std::int64_t lastUsedMs = 0;
        bool nearest = false;
    };

    struct Decoded {
        std::string key;
        std::vector<unsigned char> pixels;
        std::int32_t width = 0;
        std::int32_t height = 0;
        bool nearest = false;
        bool failed = false;
    };

    // Images larger than this on either side are refused before decoding.
    static constexpr int kMaxDimension = 4096;

    static Images& instance();

    Texture* request(const std::string& key, int maxSize, std::function<std::string()> fetch, bool nearest);
    Texture* file(const std::filesystem::path& path, int maxSize);
    Texture* url(const std::string& url, int maxSize);
    Texture* memory(const std::string& key, const std::string& bytes, int maxSize);
    Texture* fromPixels(const std::string& key, int width, int height, const unsigned char* rgba, bool nearest);
    Texture* find(const std::string& key);
    void invalidatePrefix(const std::string& prefix);
    void processUploads(int maxCount);
    bool hasPending();
    void evict();

    // Decodes an encoded image (PNG, JPEG, GIF first frame, BMP, TGA, WebP) to
    // straight RGBA8, shrunk so its longer side fits maxSize (0 or less: keep).
    // Headers above kMaxDimension (or maxDimension when given) are refused
    // before any pixel memory is taken.
    static bool decode(const std::string& bytes, int maxSize, std::vector<unsigned char>& rgba, int& width,
                       int& height, int maxDimension = kMaxDimension);

    // Tests: replace the GL calls (UI thread, before any upload).
    void setGlOps(GlTextureOps ops);
    std::size_t entryCount();
    // Finished loads waiting for upload.
    std::size_t readyCount();

    Images();
    ~Images();
    Images(const Images&) = delete;
    Images& operator=(const Images&) = delete;

private:
    void uploadTexture(Texture& entry, int width, int height, const unsigned char* rgba, bool nearest);

    // node-based: entry addresses stay put while others come and go
    std::unordered_map<std::string, Texture> entries;
    std::mutex mutex;
    std::vector<Decoded> ready;
    std::int32_t inFlight = 0;
    GlTextureOps gl;
};

} // namespace mc::ui
