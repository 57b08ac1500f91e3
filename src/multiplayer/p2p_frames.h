#pragma once
// Byte layouts of the P2P mesh: relay envelopes, peer frames, control frames,
// the loopback address of a member's proxy and the tick schedule.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mc::p2p {

inline constexpr unsigned char kRelayTag = 0x05;
inline constexpr unsigned char kControlTag = 0x00;
inline constexpr unsigned char kDataTag = 0x01;
// Whole data frames stay within 64 KiB, the message size every WebRTC stack accepts.
inline constexpr std::size_t kMaxDataFrame = 65536;
inline constexpr std::size_t kMaxDataPayload = kMaxDataFrame - 5;
// Peer ids travel with a one-byte length.
inline constexpr std::size_t kMaxPeerIdBytes = 255;

// Views into the envelope it was parsed from.
struct RelayFrame {
    std::string_view peerId;
    std::string_view frame;
};

// 0x05, id length, id, frame. The id must be at most 255 bytes.
std::string relayEnvelope(std::string_view peerId, std::string_view frame);
// The envelope without its frame: 0x05, id length, id.
std::string relayHead(std::string_view peerId);
// Empty for a malformed envelope.
std::optional<RelayFrame> parseRelayEnvelope(std::string_view bytes);

inline constexpr std::size_t kDataHeader = 5;
std::string dataFrame(std::uint32_t connId, std::string_view payload);
// Writes the kDataHeader bytes that precede a data frame's payload.
void putDataHeader(char* out, std::uint32_t connId);
// A connection that survives a change of path (only with a member that said it
// takes them): each frame names the offset of its first byte in the stream,
// and the receiver acknowledges the bytes it took, so what a lost path held is
// sent again on the next one and the receiver drops what it already has.
inline constexpr unsigned char kSeqDataTag = 0x02;
inline constexpr unsigned char kAckTag = 0x03;
inline constexpr std::size_t kSeqDataHeader = 13;
inline constexpr std::size_t kMaxSeqDataPayload = kMaxDataFrame - kSeqDataHeader;
// 0x02, id (4 bytes LE), offset (8 bytes LE), payload.
void putSeqDataHeader(char* out, std::uint32_t connId, std::uint64_t offset);
std::string seqDataFrame(std::uint32_t connId, std::uint64_t offset, std::string_view payload);
// 0x03, id, offset: every byte before offset was taken.
std::string ackFrame(std::uint32_t connId, std::uint64_t offset);
// The id and offset of a 0x02 or 0x03 frame; empty when it is too short.
struct SeqHead {
    std::uint32_t connId = 0;
    std::uint64_t offset = 0;
};
std::optional<SeqHead> parseSeqHead(std::string_view frame);
// 0x00 and the compact JSON text (keys sorted, UTF-8 as is).
std::string controlFrame(const nlohmann::json& message);

// "127.a.b.c" from the member's name (a hash of its UTF-16 code units).
std::string loopbackAddressFor(const std::string& name);

// username + "_" + six characters drawn from rng.
std::string makePeerId(const std::string& username, std::mt19937& rng);
// The user name of a peer id: everything before its last "_".
std::string userNameOfPeerId(const std::string& peerId);

// What the maintenance tick number count (from 1, every 500 ms) does.
struct TickActions {
    bool ping = false;      // every 2 s
    bool announce = false;  // every 1.5 s
};
TickActions tickActions(long count);

} // namespace mc::p2p
