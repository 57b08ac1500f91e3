#pragma once
// The program's one sound: the bubble pop, an embedded MP3 decoded once and
// played through the sound server with the volume applied to the samples.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mc::sound {

// Interleaved signed 16-bit samples.
struct Pcm {
    std::vector<std::int16_t> samples;
    std::uint32_t channels = 0;
    std::uint32_t sampleRate = 0;
};

// Decodes a whole MP3 held in memory; empty on failure.
Pcm decodeMp3(std::string_view mp3);
// The embedded pop, decoded on the first call only (thread-safe).
const Pcm& decodePop();
// A complete 16-bit PCM WAV file of the samples times volume (rounded, halves
// away from zero, clamped to the 16-bit range).
std::string buildWav(const Pcm& pcm, float volume);

// Plays the pop at volume 0..1 in the background and returns at once; a new
// pop replaces one still sounding. No sound server: silently nothing.
void playPop(float volume);
// Plays a WAV image from buildWav to its end on this thread; false when there
// is no sound server or the image is not one of ours.
bool playWavBlocking(std::string_view wav);

} // namespace mc::sound
