// The pop: the embedded MP3, the WAV image at a volume, and playing without
// a sound server.

#include "platform/sound.h"

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sample i starts at byte 44 + 2 * i, right after the 44-byte header, low byte first. The casts to
// unsigned char keep a byte of 0x80 or more from being sign-extended over the other half: -1000 is
// stored as 18 FC and reads back as 0xFC18.
std::int16_t sampleAt(const std::string& wav, std::size_t i) {
    const auto lo = static_cast<unsigned char>(wav[44 + 2 * i]);
    const auto hi = static_cast<unsigned char>(wav[44 + 2 * i + 1]);
    return static_cast<std::int16_t>(lo | (hi << 8));
}

// Walks from the last byte down because the lowest byte comes first: 22 56 gives v = 0x56, then
// 0x5622, which is 22050.
std::uint32_t le(const std::string& s, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

TEST(PopSound, EmbeddedSoundDecodesTo44100HzStereoOnce) {
    const auto& pcm = mc::sound::decodePop();
    EXPECT_EQ(pcm.sampleRate, 44100u);
    EXPECT_EQ(pcm.channels, 2u);
    // Samples of both channels are interleaved, hence the division by 2. The bounds below
    // therefore allow between 4410 and 44100 values.
    const double seconds = static_cast<double>(pcm.samples.size()) / 2 / 44100;
    EXPECT_GT(seconds, 0.05);
    EXPECT_LT(seconds, 0.5);
    int peak = 0;
    for (auto s : pcm.samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
    EXPECT_GT(peak, 4000) << "the pop is silent";
    // The same address from a second call shows that the decoded sound is kept, not decoded again.
    EXPECT_EQ(&pcm, &mc::sound::decodePop());

    // Input that holds no MP3 gives an empty sample list, not an exception.
    EXPECT_TRUE(mc::sound::decodeMp3("").samples.empty());
    EXPECT_TRUE(mc::sound::decodeMp3(std::string(5000, 'x')).samples.empty());
}

TEST(PopSound, WavImageAtAVolume) {
    const mc::sound::Pcm pcm{{1000, -1000, 3, -3, 32767, -32768}, 2, 22050};
    const auto half = mc::sound::buildWav(pcm, 0.5f);
    ASSERT_EQ(half.size(), 44u + 12u);
    EXPECT_EQ(half.substr(0, 4), "RIFF");
    // The RIFF size leaves out the first eight bytes of the file: 56 - 8 = 48.
    EXPECT_EQ(le(half, 4, 4), 36u + 12u);
    EXPECT_EQ(half.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le(half, 16, 4), 16u);
    EXPECT_EQ(le(half, 20, 2), 1u);
    EXPECT_EQ(le(half, 22, 2), 2u);
    EXPECT_EQ(le(half, 24, 4), 22050u);
    EXPECT_EQ(le(half, 28, 4), 22050u * 4);
    EXPECT_EQ(le(half, 32, 2), 4u);
    EXPECT_EQ(le(half, 34, 2), 16u);
    EXPECT_EQ(half.substr(36, 4), "data");
    EXPECT_EQ(le(half, 40, 4), 12u);

    struct Case {
        float volume;
        std::vector<std::int16_t> want;
    };
    // At 0.5, 3 becomes 1.5 and rounds to 2, and 32767 becomes 16383.5 and rounds to 16384. At
    // 2.0, 32767 would be 65534, beyond 16 bits.
    const std::vector<Case> cases{
        {0.5f, {500, -500, 2, -2, 16384, -16384}}, // halves away from zero
        {1.0f, {1000, -1000, 3, -3, 32767, -32768}},
        {2.0f, {2000, -2000, 6, -6, 32767, -32768}}, // clamped
    };
    for (const auto& c : cases) {
        const auto wav = mc::sound::buildWav(pcm, c.volume);
        for (std::size_t i = 0; i < c.want.size(); ++i)
            EXPECT_EQ(sampleAt(wav, i), c.want[i]) << "volume " << c.volume << " sample " << i;
    }
}

TEST(PopSound, WithoutASoundServerNothingWaits) {
    mc::test::ScopedEnv server("PULSE_SERVER", "unix:/nonexistent/pulse/native");
    const auto start = Clock::now();
    // All six calls share the two-second bound, near-equal volumes, silence and full volume
    // included.
    for (float v : {0.5f, 0.503f, 0.51f, 0.0f, 0.001f, 1.0f}) mc::sound::playPop(v);
    // bounds are ten times a busy machine's normal: a wait for a server would be far longer
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));

    const auto blocking = Clock::now();
    EXPECT_FALSE(mc::sound::playWavBlocking(mc::sound::buildWav(mc::sound::decodePop(), 0.5f)));
    EXPECT_LT(Clock::now() - blocking, std::chrono::seconds(20));
    EXPECT_FALSE(mc::sound::playWavBlocking("RIFF but not a wav"));
}

} // namespace
