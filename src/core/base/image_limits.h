#pragma once
// Bounds of decoding images that strangers made (skins, icons, pictures from
// the web). What a decode may take is settled from the headers before any
// pixel is made: a tiny file must not inflate to gigabytes, and all decodes
// in flight together share one memory budget.

#include <cstdint>
#include <string>
#include <string_view>

namespace mc::imaging {

// Why the encoded bytes of a width x height image (as their header declares)
// are not to be decoded; empty when they may be. Refused: formats we do not
// read (PSD, HDR, PIC, PNM), PNG image data inflating past what the declared
// size and bit depth need (checked by inflating into a small scratch buffer),
// JPEG data with more scans than any real picture has.
std::string refusal(std::string_view bytes, int width, int height);

// What decoding a width x height image may take at its peak: the decoder's
// buffers, the RGBA result and our copy of it.
std::uint64_t decodeCost(int width, int height);

// A share of the budget of every decode in flight, held while decoding.
// Waits while the others hold too much; a decode larger than the whole
// budget waits until it is alone.
class DecodeTicket {
public:
    explicit DecodeTicket(std::uint64_t bytes);
    ~DecodeTicket();
    DecodeTicket(const DecodeTicket&) = delete;
    DecodeTicket& operator=(const DecodeTicket&) = delete;

private:
    std::uint64_t held;
};

inline constexpr std::uint64_t kDefaultDecodeBudget = 256ull << 20;
// Tests: another budget, and the most held at once since the last reset.
void setDecodeBudget(std::uint64_t bytes);
std::uint64_t peakDecodeBytes(bool reset);

} // namespace mc::imaging
