// The pop: decoded once with libmpg123, played through PulseAudio's simple
// API on a player thread of its own, so callers never wait for the server.

#include "platform/sound.h"

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <mpg123.h>
#include <pulse/simple.h>

#include "embedded/pop_sound.h"
#include "platform/shared_library.h"

namespace mc::sound {

namespace {

// The sound server's client and the MP3 decoder (with what they pull in:
// a dozen codecs and D-Bus) are opened with the first sound, not at start.
#define MC_NAME(f) MC_NAME_(f)  // after the headers' own renames
// The # operator takes its argument unexpanded, so the text is made one level below MC_NAME, which
// has expanded f by then. A function that a header renames by macro is thus looked up under the
// renamed symbol.
#define MC_NAME_(f) #f
// Each list is expanded twice, once into struct fields and once into lookups, so a newly used
// library function needs only one more entry here.
#define MC_PULSE(X) X(pa_simple_new) X(pa_simple_write) X(pa_simple_drain) X(pa_simple_flush) X(pa_simple_free)
#define MC_MPG123(X)                                                                                           \
    X(mpg123_new) X(mpg123_close) X(mpg123_delete) X(mpg123_param) X(mpg123_format_none) X(mpg123_rates)         \
        X(mpg123_format) X(mpg123_replace_reader_handle) X(mpg123_open_handle) X(mpg123_read) X(mpg123_getformat)
// The type comes from the library's own header, and decltype does not evaluate its operand, so no
// link-time reference to the symbol arises.
#define MC_MEMBER(f) decltype(&::f) f = nullptr;
// The lookup stands before "&& ok", so it still runs after an earlier failure, and one missing
// function keeps ok false to the end.
#define MC_LOOK_UP(f) ok = (api.f = lib.symbol(MC_NAME(f), api.f)) != nullptr && ok;

struct Pulse {
    MC_PULSE(MC_MEMBER)
};
struct Mpg123 {
    MC_MPG123(MC_MEMBER)
};

// openStream tests this result for null; code that already holds a stream uses it untested, since
// a stream exists only if the functions were found.
const Pulse* pulse() {
    return platform::functionsOf<Pulse>("libpulse-simple.so.0", [](const auto& lib, Pulse& api) {
        bool ok = true;
        MC_PULSE(MC_LOOK_UP)
        return ok;
    });
}

const Mpg123* mpg123() {
    return platform::functionsOf<Mpg123>("libmpg123.so.0", [](const auto& lib, Mpg123& api) {
        bool ok = true;
        MC_MPG123(MC_LOOK_UP)
        return ok;
    });
}

// Reading position in the MP3 bytes. pos stays between 0 and data.size(), which readMemory needs
// for its subtraction, and the bytes must outlive the decoder handle's use of them.
struct MemoryStream {
    std::string_view data;
    std::size_t pos = 0;
};

// Reader callback for mpg123: copies what is left, up to n bytes. With 100 bytes and pos at 90, a
// request for 64 returns 10 and the next one 0, which means end of stream.
ssize_t readMemory(void* handle, void* buf, size_t n) {
    auto* s = static_cast<MemoryStream*>(handle);
    const std::size_t take = std::min(n, s->data.size() - s->pos);
    std::memcpy(buf, s->data.data() + s->pos, take);
    s->pos += take;
    return static_cast<ssize_t>(take);
}

off_t seekMemory(void* handle, off_t offset, int whence) {
    auto* s = static_cast<MemoryStream*>(handle);
    off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<off_t>(s->pos)
                                                             : static_cast<off_t>(s->data.size());
    const off_t to = base + offset;
    // The end itself is a valid target, where the next read gives 0. A target outside the data
    // returns -1 and leaves pos unmoved.
    if (to < 0 || to > static_cast<off_t>(s->data.size())) return -1;
    s->pos = static_cast<std::size_t>(to);
    return to;
}

// Appends the low bytes of v, least significant first, whatever the machine's byte order: 44100
// (0xAC44) in 4 bytes becomes 44 AC 00 00.
void putLe(std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Inverse of putLe: starts at the highest byte and shifts down. The cast to unsigned char stops
// bytes from 0x80 up from being sign-extended into v. The caller guarantees that at + bytes lies
// inside s.
std::uint32_t getLe(std::string_view s, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

// samples points into the image given to parseWav, so that image must stay alive while the view is
// used.
struct WavView {
    std::uint32_t channels = 0, sampleRate = 0;
    std::string_view samples;
};

// Only the canonical header buildWav writes.
std::optional<WavView> parseWav(std::string_view wav) {
    // The length test comes first, so the fixed offsets after it are all in range. Accepted are a
    // 16-byte format block, format 1 (PCM) and 16 bits per sample, with the data block directly
    // behind.
    if (wav.size() < 44 || wav.substr(0, 4) != "RIFF" || wav.substr(8, 8) != "WAVEfmt " ||
        getLe(wav, 16, 4) != 16 || getLe(wav, 20, 2) != 1 || getLe(wav, 34, 2) != 16 ||
        wav.substr(36, 4) != "data")
        return std::nullopt;
    WavView v;
    v.channels = getLe(wav, 22, 2);
    v.sampleRate = getLe(wav, 24, 4);
    const std::uint32_t size = getLe(wav, 40, 4);
    // wav.size() is at least 44 here, so the subtraction cannot wrap. A data size beyond the image
    // is refused, while extra bytes after the samples are ignored.
    if (v.channels == 0 || v.channels > 8 || v.sampleRate == 0 || size > wav.size() - 44) return std::nullopt;
    v.samples = wav.substr(44, size);
    return v;
}

// A playback stream on the sound server; null when there is none.
pa_simple* openStream(const WavView& wav) {
    const Pulse* pa = pulse();
    if (!pa) return nullptr;
    pa_sample_spec sample{};
    sample.format = PA_SAMPLE_S16LE;
    // The narrowing loses nothing, since parseWav admits at most 8 channels.
    sample.channels = static_cast<std::uint8_t>(wav.channels);
    sample.rate = wav.sampleRate;
    // The server's default waits for about two seconds of sound before it
    // starts playing; a pop is far shorter, so start after 10 ms of it.
    pa_buffer_attr attr{};
    // All bits set tells the server to choose the value itself; only prebuf is given below.
    attr.maxlength = attr.tlength = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
    // In bytes, two per sample: 44100 Hz stereo gives 441 * 2 * 2 = 1764.
    attr.prebuf = wav.sampleRate / 100 * wav.channels * 2;
    int error = 0;
    return pa->pa_simple_new(nullptr, "Olvane Launcher", PA_STREAM_PLAYBACK, nullptr, "pop", &sample,
                         nullptr, &attr, &error);
}

// The newest pop for the player thread; it plays one image at a time and
// drops what the server still holds when a newer one arrives.
class Player {
public:
    static Player& instance() {
        // never destroyed: the player thread may still run at exit
        static Player* p = new Player;
        return *p;
    }

    // Stores the image and raises gen_ under one lock, so the player sees both or neither. The
    // thread starts with the first pop; it finds gen_ already ahead of its own count and does not
    // depend on the notify below.
    void submit(std::shared_ptr<const std::string> wav) {
        {
            std::lock_guard lock(mutex_);
            pending_ = std::move(wav);
            ++gen_;
        }
        std::call_once(started_, [this] { std::thread([this] { run(); }).detach(); });
        cv_.notify_one();
    }

private:
    // The thread's endless loop. mutex_ is held only while waiting and while picking up the next
    // image, and is released around server calls so that submit does not wait for them.
    void run() {
        pa_simple* stream = nullptr;
        std::uint64_t seen = 0;
        std::unique_lock lock(mutex_);
        for (;;) {
            // Comparing counts covers wakeups without a new pop as well as pops that came while
            // the lock was released.
            const auto fresh = [&] { return gen_ != seen; };
            if (!stream) {
                cv_.wait(lock, fresh);
            } else if (!cv_.wait_for(lock, std::chrono::seconds(2), fresh)) {
                // idle: give the stream back to the server
                lock.unlock();
                pulse()->pa_simple_drain(stream, nullptr);
                pulse()->pa_simple_free(stream);
                stream = nullptr;
                lock.lock();
                // A pop submitted during the drain has already raised gen_, so the next wait
                // returns at once and a new stream is opened for it.
                continue;
            }
            seen = gen_;
            // The copied pointer keeps this image alive while submit puts another into pending_.
            const auto wav = pending_;
            lock.unlock();
            if (const auto view = parseWav(*wav)) {
                // An open stream keeps the format it was created with. That fits because playPop
                // builds each image from the same decoded pop, with only the volume differing.
                if (stream) pulse()->pa_simple_flush(stream, nullptr); // the new pop replaces the old one
                else stream = openStream(*view);
                // A failed write gives up the stream, so the next pop opens a new one.
                if (stream && pulse()->pa_simple_write(stream, view->samples.data(), view->samples.size(), nullptr) < 0) {
                    pulse()->pa_simple_free(stream);
                    stream = nullptr;
                }
            }
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::shared_ptr<const std::string> pending_;
    // Counts submissions. If two arrive during one write, gen_ goes from 3 to 5 and the player
    // jumps to 5, playing only the newest.
    std::uint64_t gen_ = 0;
    std::once_flag started_;
};

} // namespace

Pcm decodeMp3(std::string_view mp3) {
    Pcm pcm;
    const Mpg123* m = mpg123();
    if (!m) return pcm;
    int err = MPG123_OK;
    mpg123_handle* h = m->mpg123_new(nullptr, &err);
    if (!h) return pcm;
    // Closes and deletes the handle on every return from here on.
    struct Close {
        const Mpg123* m;
        mpg123_handle* h;
        ~Close() {
            m->mpg123_close(h);
            m->mpg123_delete(h);
        }
    } close{m, h};

    // 16-bit signed samples at the stream's own rate and channel count
    m->mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    // Clears the accepted output formats, so that the loop below leaves signed 16-bit as the only
    // encoding the decoder may choose.
    m->mpg123_format_none(h);
    const long* rates = nullptr;
    size_t rateCount = 0;
    m->mpg123_rates(&rates, &rateCount);
    for (size_t i = 0; i < rateCount; ++i)
        m->mpg123_format(h, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);

    MemoryStream stream{mp3};
    // The callbacks must be set before the handle is opened, because opening already reads through
    // them.
    if (m->mpg123_replace_reader_handle(h, readMemory, seekMemory, nullptr) != MPG123_OK ||
        m->mpg123_open_handle(h, &stream) != MPG123_OK)
        return pcm;

    long rate = 0;
    int channels = 0, encoding = 0;
    unsigned char buf[16384];
    for (;;) {
        size_t done = 0;
        const int r = m->mpg123_read(h, buf, sizeof buf, &done);
        // Reported before the first samples, and it is the only place where rate, channels and
        // encoding are filled in.
        if (r == MPG123_NEW_FORMAT) {
            m->mpg123_getformat(h, &rate, &channels, &encoding);
            continue;
        }
        // A decoding error discards the samples gathered so far, so callers get a whole sound or
        // an empty one.
        if (r != MPG123_OK && r != MPG123_DONE) return {};
        const auto* s = reinterpret_cast<const std::int16_t*>(buf);
        // done counts bytes, two per sample. The last call may deliver samples together with
        // MPG123_DONE, so they are added before the loop ends.
        pcm.samples.insert(pcm.samples.end(), s, s + done / 2);
        if (r == MPG123_DONE) break;
    }
    if (rate <= 0 || channels <= 0 || encoding != MPG123_ENC_SIGNED_16 || pcm.samples.empty()) return {};
    pcm.channels = static_cast<std::uint32_t>(channels);
    pcm.sampleRate = static_cast<std::uint32_t>(rate);
    // Cuts to whole frames: 7 samples in 2 channels become 6.
    pcm.samples.resize(pcm.samples.size() / pcm.channels * pcm.channels);
    return pcm;
}

// A failed decode is kept as well: later calls return the same empty Pcm without another try.
const Pcm& decodePop() {
    static std::once_flag once;
    static Pcm pcm;
    std::call_once(once, [] { pcm = decodeMp3(embedded::pop_sound()); });
    return pcm;
}

// Writes the 44-byte header at the offsets parseWav reads, then the scaled samples. A sample of 5
// at volume 0.5 is 2.5 and becomes 3, and -5 becomes -3.
std::string buildWav(const Pcm& pcm, float volume) {
    const std::uint32_t dataSize = static_cast<std::uint32_t>(pcm.samples.size() * 2);
    std::string out;
    out.reserve(44 + dataSize);
    out += "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples.
    putLe(out, 36 + dataSize, 4);
    out += "WAVEfmt ";
    putLe(out, 16, 4);
    putLe(out, 1, 2);
    putLe(out, pcm.channels, 2);
    putLe(out, pcm.sampleRate, 4);
    putLe(out, pcm.sampleRate * pcm.channels * 2, 4);
    putLe(out, pcm.channels * 2, 2);
    putLe(out, 16, 2);
    out += "data";
    putLe(out, dataSize, 4);
    for (const std::int16_t s : pcm.samples) {
        const long v = std::lround(static_cast<double>(s) * volume); // halves away from zero
        const auto clamped = static_cast<std::int16_t>(std::clamp<long>(v, -32768, 32767));
        putLe(out, static_cast<std::uint16_t>(clamped), 2);
    }
    return out;
}

void playPop(float volume) {
    // Written as a negated comparison so that NaN also returns here.
    if (!(volume > 0.001f)) return;
    const Pcm& pcm = decodePop();
    if (pcm.samples.empty()) return;

    static std::mutex mutex;
    // Volume of the cached image. The negative start makes the first audible call build one.
    static float lastVolume = -1.0f;
    static std::shared_ptr<const std::string> image;
    std::shared_ptr<const std::string> play;
    {
        std::lock_guard lock(mutex);
        // a pop still sounding keeps its own image, so rebuilding never touches it
        if (std::fabs(lastVolume - volume) > 0.004f) {
            image = std::make_shared<const std::string>(buildWav(pcm, volume));
            lastVolume = volume;
        }
        play = image;
    }
    Player::instance().submit(std::move(play));
}

bool playWavBlocking(std::string_view wav) {
    const auto view = parseWav(wav);
    if (!view) return false;
    pa_simple* stream = openStream(*view);
    if (!stream) return false;
    const Pulse* pa = pulse();
    // The drain waits until the sound has played and is skipped after a failed write; the stream
    // is freed in both cases.
    const bool ok = pa->pa_simple_write(stream, view->samples.data(), view->samples.size(), nullptr) == 0 &&
                    pa->pa_simple_drain(stream, nullptr) == 0;
    pa->pa_simple_free(stream);
    return ok;
}

} // namespace mc::sound
