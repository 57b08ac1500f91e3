// Byte layouts and rules of the mesh that need no network.

#include <gtest/gtest.h>

#include "multiplayer/p2p_frames.h"

namespace {

using namespace mc::p2p;

TEST(P2pFrames, LoopbackAddressOfNames) {
    // The addresses fit a hash taken as h * 31 + unit, whose low three bytes become the last three
    // octets. For "ab", 97 * 31 + 98 = 3105 = 0x0C21 gives 12.33. A second octet of 0 becomes 1
    // and 127 becomes 128; a last octet of 0 becomes 1, as the empty name shows.
    struct Case {
        const char* name;
        const char* address;
    } cases[] = {
        {"", "127.1.0.1"},
        {"Steve", "127.199.227.179"},
        {"ab", "127.1.12.33"},       // bits 16..23 are 0
        {"ryedf", "127.128.0.1"},    // bits 16..23 are 127
        {"Игрок", "127.169.95.1"},   // UTF-16 code units, not bytes
    };
    for (auto& c : cases) EXPECT_EQ(loopbackAddressFor(c.name), c.address) << c.name;
}

// Offsets and connection ids little-endian, as the data frame's id.
TEST(P2pFrames, FramesWithOffsets) {
    using namespace std::string_literals;
    // Every byte of the id and offset differs, so a swapped or dropped byte shows.
    EXPECT_EQ(seqDataFrame(0x04030201, 0x0807060504030201ull, "hi"),
              "\x02\x01\x02\x03\x04\x01\x02\x03\x04\x05\x06\x07\x08hi"s);
    // 300 is 0x012C, hence 2c 01. The s suffix keeps the zero bytes that would end a plain
    // literal.
    EXPECT_EQ(ackFrame(1, 300), "\x03\x01\0\0\0\x2c\x01\0\0\0\0\0\0"s);
    auto head = parseSeqHead(seqDataFrame(77, 1ull << 40, "payload"));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->connId, 77u);
    // An offset past 32 bits shows that the upper half survives.
    EXPECT_EQ(head->offset, 1ull << 40);
    // The head takes 1 + 4 + 8 = 13 bytes, so 12 are one too few.
    EXPECT_FALSE(parseSeqHead(ackFrame(1, 2).substr(0, 12)));
}

TEST(P2pFrames, RelayEnvelopes) {
    using namespace std::string_literals;
    // Byte 5, the id's length, the id, then the frame. A length of 4 with three bytes left is
    // refused. The literals are split because \x03 would otherwise swallow "abc" as hex digits.
    struct Case {
        std::string bytes;
        bool valid;
        std::string id, frame;
    } cases[] = {
        {"\x05\x03" "abc"s, true, "abc", ""},
        {"\x05\x04" "abc"s, false, "", ""},
        {"\x05\x00" "xyz"s, true, "", "xyz"},
        {"\x05\x02" "ab\x01\x07\0\0\0hi"s, true, "ab", "\x01\x07\0\0\0hi"s},
        {"\x05\x00"s, false, "", ""},  // under 3 bytes
        {"\x06\x01" "ab"s, false, "", ""},
        {""s, false, "", ""},
    };
    for (auto& c : cases) {
        auto r = parseRelayEnvelope(c.bytes);
        ASSERT_EQ(r.has_value(), c.valid) << testing::PrintToString(c.bytes);
        if (!r) continue;
        EXPECT_EQ(r->peerId, c.id);
        EXPECT_EQ(r->frame, c.frame);
    }
    // 255 is the longest id that the one length byte can state.
    std::string longId(255, 'p');
    auto env = relayEnvelope(longId, "\0{}");
    EXPECT_EQ(static_cast<unsigned char>(env[1]), 255);
    auto back = parseRelayEnvelope(env);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->peerId, longId);
}

TEST(P2pFrames, DataAndControlFrameLayouts) {
    using namespace std::string_literals;
    EXPECT_EQ(dataFrame(0x04030201, "hi"), "\x01\x01\x02\x03\x04hi"s);
    EXPECT_EQ(dataFrame(7, ""), "\x01\x07\0\0\0"s);
    // Compact, keys in byte order, UTF-8 as is.
    EXPECT_EQ(controlFrame({{"type", "ping"}, {"time", 1700000000123LL}}), "\0{\"time\":1700000000123,\"type\":\"ping\"}"s);
    EXPECT_EQ(controlFrame({{"type", "close-conn"}, {"id", 4294967295u}}), "\0{\"id\":4294967295,\"type\":\"close-conn\"}"s);
    EXPECT_EQ(controlFrame({{"motd", "Игрок"}}), "\0{\"motd\":\"Игрок\"}"s);
    // The 5 is the data frame's head, one type byte and four of id.
    EXPECT_EQ(kMaxDataPayload + 5, 65536u);
}

TEST(P2pFrames, PeerIdsAndTheirUserNames) {
    std::mt19937 rng(42);
    auto a = makePeerId("alex", rng), b = makePeerId("alex", rng);
    // "alex", the underscore and six random characters: 4 + 1 + 6.
    EXPECT_EQ(a.size(), 11u);
    EXPECT_EQ(a.substr(0, 5), "alex_");
    EXPECT_NE(a, b);
    for (char c : a.substr(5)) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << a;
    EXPECT_EQ(userNameOfPeerId("bob_x1y2z3"), "bob");
    EXPECT_EQ(userNameOfPeerId("bob"), "bob");
    // The cut is at the last underscore, so a name may contain others.
    EXPECT_EQ(userNameOfPeerId("a_b_c"), "a_b");
}

TEST(P2pFrames, TickSchedule) {
    // Ticks every 0.5 s: announcements from 1.5 s, pings from 2 s, both at 6 s.
    std::string got;
    for (long t = 1; t <= 12; ++t) {
        auto a = tickActions(t);
        // Both is tested first, or tick 12 would read as a ping alone.
        got += a.ping && a.announce ? 'B' : a.ping ? 'P' : a.announce ? 'A' : '.';
    }
    EXPECT_EQ(got, "..AP.A.PA..B");
}

} // namespace
