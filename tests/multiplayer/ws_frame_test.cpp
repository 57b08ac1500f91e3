/*
 * Compares encodeClientFrame with a second, byte-at-a-time builder over payload lengths on both
 * sides of each header size boundary. The same payload is then passed as two pieces, which must
 * give an identical frame.
 */
#include <gtest/gtest.h>

#include "multiplayer/ws_frame.h"

namespace {

using namespace mc::p2p::ws;

// The frame a client must send, built byte by byte.
std::string reference(Opcode op, const std::string& payload, const MaskKey& mask) {
    // The top bit marks a final fragment, and the opcode sits in the low bits.
    std::string out(1, static_cast<char>(0x80 | static_cast<unsigned char>(op)));
    const std::size_t n = payload.size();
    // The mask bit 0x80 shares a byte with the length: 125 gives 0xFD, 126 gives 0xFE 0x00 0x7E,
    // and 65536 gives 0xFF plus eight big-endian bytes.
    if (n < 126) {
        out += static_cast<char>(0x80 | n);
    } else if (n <= 0xFFFF) {
        out += static_cast<char>(0xFE);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xFF);
    } else {
        out += static_cast<char>(0xFF);
        for (int s = 56; s >= 0; s -= 8) out += static_cast<char>((std::uint64_t(n) >> s) & 0xFF);
    }
    out.append(reinterpret_cast<const char*>(mask.data()), 4);
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
    return out;
}

TEST(WsFrame, ClientFramesAreMaskedByteForByteAtEveryLength) {
    const MaskKey mask{0x37, 0xfa, 0x21, 0x3d};
    for (std::size_t n : {0, 1, 3, 7, 8, 9, 15, 125, 126, 127, 65535, 65536, 65541, 200003}) {
        std::string payload(n, '\0');
        // Neighbouring bytes differ, so a mask applied at the wrong offset changes the result.
        for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 131 + 7);
        const std::string want = reference(Opcode::Binary, payload, mask);
        EXPECT_EQ(encodeClientFrame(Opcode::Binary, payload, mask), want) << n;
        // A message given as two pieces is masked as one, wherever it is split.
        for (std::size_t cut : {std::size_t(0), n / 3, n / 2 + 1, n}) {
            cut = std::min(cut, n);
            EXPECT_EQ(encodeClientFrame(Opcode::Binary, std::string_view(payload).substr(0, cut),
                                        std::string_view(payload).substr(cut), mask),
                      want)
                << n << " split at " << cut;
        }
    }
}

} // namespace
