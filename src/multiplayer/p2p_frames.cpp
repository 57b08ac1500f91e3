/*
 * Builds and parses the mesh's byte frames, each led by a tag byte, and derives loopback
 * addresses, peer ids and the tick schedule. Integers are written lowest byte first by shifting,
 * so the machine's byte order does not matter. The parsers check lengths before reading and return
 * nothing for short input.
 */
#include "multiplayer/p2p_frames.h"

#include "core/base/text.h"

namespace mc::p2p {

std::string relayHead(std::string_view peerId) {
    std::string out;
    out.reserve(2 + peerId.size());
    out.push_back(static_cast<char>(kRelayTag));
    // The length is cut to one byte, so the caller must keep ids within kMaxPeerIdBytes; 256 would
    // be written as 0.
    out.push_back(static_cast<char>(static_cast<unsigned char>(peerId.size())));
    out.append(peerId);
    return out;
}

std::string relayEnvelope(std::string_view peerId, std::string_view frame) {
    std::string out = relayHead(peerId);
    out.append(frame);
    return out;
}

std::optional<RelayFrame> parseRelayEnvelope(std::string_view b) {
    if (b.size() < 3 || static_cast<unsigned char>(b[0]) != kRelayTag) return std::nullopt;
    std::size_t n = static_cast<unsigned char>(b[1]);
    if (b.size() < n + 2) return std::nullopt;
    // Both views point into b, which must outlive them. Bytes 05 02 'a' 'b' 'X' give id "ab" and
    // frame "X"; the frame may be empty.
    return RelayFrame{b.substr(2, n), b.substr(2 + n)};
}

void putDataHeader(char* out, std::uint32_t connId) {
    out[0] = static_cast<char>(kDataTag);
    // Id 0x01020304 goes out as 04 03 02 01.
    for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>((connId >> (8 * i)) & 0xFF);
}

std::string dataFrame(std::uint32_t connId, std::string_view payload) {
    std::string out(kDataHeader, '\0');
    putDataHeader(out.data(), connId);
    out.append(payload);
    return out;
}

void putSeqDataHeader(char* out, std::uint32_t connId, std::uint64_t offset) {
    out[0] = static_cast<char>(kSeqDataTag);
    for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>((connId >> (8 * i)) & 0xFF);
    for (int i = 0; i < 8; ++i) out[5 + i] = static_cast<char>((offset >> (8 * i)) & 0xFF);
}

std::string seqDataFrame(std::uint32_t connId, std::uint64_t offset, std::string_view payload) {
    std::string out(kSeqDataHeader, '\0');
    putSeqDataHeader(out.data(), connId, offset);
    out.append(payload);
    return out;
}

std::string ackFrame(std::uint32_t connId, std::uint64_t offset) {
    std::string out(kSeqDataHeader, '\0');
    putSeqDataHeader(out.data(), connId, offset);
    // An acknowledgement shares the 13-byte layout, so only the tag is replaced, after the header
    // writer has set its own.
    out[0] = static_cast<char>(kAckTag);
    return out;
}

std::optional<SeqHead> parseSeqHead(std::string_view f) {
    // The tag is not checked here; the caller has to tell data from acknowledgement by the first
    // byte.
    if (f.size() < kSeqDataHeader) return std::nullopt;
    SeqHead h;
    // Without the unsigned cast, a byte above 127 could be sign-extended and spoil the higher
    // bits.
    for (int i = 0; i < 4; ++i) h.connId |= std::uint32_t(static_cast<unsigned char>(f[1 + i])) << (8 * i);
    for (int i = 0; i < 8; ++i) h.offset |= std::uint64_t(static_cast<unsigned char>(f[5 + i])) << (8 * i);
    return h;
}

std::string controlFrame(const nlohmann::json& message) {
    std::string out(1, static_cast<char>(kControlTag));
    out += message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return out;
}

std::string loopbackAddressFor(const std::string& name) {
    std::u16string w = util::utf8ToWide(name);
    unsigned a = 1, b = 0, c = 1;
    if (!w.empty()) {
        std::uint32_t h = 0;
        // Wraps modulo 2^32. "ab" gives 97 * 31 + 98 = 3105 = 0x0C21, hence 127.1.12.33.
        for (char16_t u : w) h = h * 31u + static_cast<std::uint32_t>(u);
        a = (h >> 16) & 0xFF;
        // Never 0, which keeps members out of 127.0.x.x, where localhost lives.
        if (a == 0) a = 1;
        if (a == 127) a = 128;
        b = (h >> 8) & 0xFF;
        c = (h & 0xFF) | 1u;
    }
    return "127." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

std::string makePeerId(const std::string& username, std::mt19937& rng) {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string id = username + "_";
    for (int i = 0; i < 6; ++i) id.push_back(alphabet[rng() % 36]);
    return id;
}

std::string userNameOfPeerId(const std::string& peerId) {
    // The drawn suffix has no "_", so the last one is the separator even in "a_b_x1y2z3", which
    // gives "a_b".
    auto cut = peerId.rfind('_');
    return cut == std::string::npos ? peerId : peerId.substr(0, cut);
}

TickActions tickActions(long count) {
    // Tick 12 does both, tick 0 neither.
    return TickActions{count > 0 && count % 4 == 0, count > 0 && count % 3 == 0};
}

} // namespace mc::p2p
