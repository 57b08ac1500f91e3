/*
 * Does the byte work of a WebSocket client without touching a socket: the HTTP upgrade, outgoing
 * frames and parsing of incoming ones. One key from makeKey has to go into upgradeRequest and then
 * into upgradeAccepted, which recomputes the expected answer from it. Outgoing payloads are copied
 * behind a header and masked in place, so the caller's data stays unchanged. Incoming bytes
 * collect in the FrameReader buffer, and next takes one frame per call out of it until it reports
 * NeedMore.
 */
#include "multiplayer/ws_frame.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/base/text.h"

namespace mc::p2p::ws {

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string randomBytes(std::size_t n) {
    std::string out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("RAND_bytes failed");
    return out;
}

// Header values of a response head, compared without case.
std::string headerValue(std::string_view head, std::string_view name) {
    std::string lowerHead = util::toLower(std::string(head));
    // The leading line break and the trailing colon make this match a whole header name at the
    // start of a line, so "Upgrade" is not found inside "Connection: Upgrade". The offset found in
    // the lowered copy is then used on the original head, which relies on toLower keeping the
    // length.
    std::string key = "\r\n" + util::toLower(std::string(name)) + ":";
    auto at = lowerHead.find(key);
    if (at == std::string::npos) return {};
    auto start = at + key.size();
    auto end = head.find("\r\n", start);
    return util::trim(head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// Tells a header that is present but empty from one that is absent; headerValue returns an empty
// string for both.
bool hasHeader(std::string_view head, std::string_view name) {
    std::string key = "\r\n" + util::toLower(std::string(name)) + ":";
    return util::toLower(std::string(head)).find(key) != std::string::npos;
}

// The token must be passed in lower case, since only the list side is lowered. "keep-alive,
// Upgrade" contains "upgrade".
bool hasToken(const std::string& list, std::string_view token) {
    for (const std::string& part : util::split(list, ',', true))
        if (util::toLower(util::trim(part)) == token) return true;
    return false;
}

} // namespace

MaskKey randomMask() {
    MaskKey m{};
    if (RAND_bytes(m.data(), static_cast<int>(m.size())) != 1) throw std::runtime_error("RAND_bytes failed");
    return m;
}

void applyMask(char* data, std::size_t n, const MaskKey& mask) {
    // eight bytes at a time: the key repeats every four
    std::uint32_t m32;
    std::memcpy(&m32, mask.data(), 4);
    // Both halves are the same four bytes, so the result does not depend on the machine's byte
    // order.
    const std::uint64_t m64 = (std::uint64_t(m32) << 32) | m32;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, data + i, 8);
        v ^= m64;
        std::memcpy(data + i, &v, 8);
    }
    // i is a multiple of eight here, so i & 3 starts again at the first key byte and the tail
    // continues the pattern. For 11 bytes, the loop above does 0 to 7 and this one 8 to 10.
    for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ mask[i & 3]);
}

namespace {
void appendHeader(std::string& out, Opcode op, std::size_t n, const MaskKey& mask, bool fin) {
    out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | static_cast<unsigned char>(op)));
    if (n < 126) {
        // The top bit marks the payload as masked, which a client must always do. Lengths go out
        // high byte first: 5 gives 0x85, while 300 gives 0xFE 0x01 0x2C.
        out.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xFFFF) {
        out.push_back(static_cast<char>(0x80 | 126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((std::uint64_t(n) >> shift) & 0xFF));
    }
    out.append(reinterpret_cast<const char*>(mask.data()), mask.size());
}
} // namespace

std::string encodeClientFrame(Opcode op, std::string_view payload, const MaskKey& mask, bool fin) {
    std::string out;
    // 14 is the longest header: 2 fixed bytes, 8 of extended length and 4 of mask key.
    out.reserve(payload.size() + 14);
    appendHeader(out, op, payload.size(), mask, fin);
    std::size_t start = out.size();
    out.append(payload);
    applyMask(out.data() + start, payload.size(), mask);
    return out;
}

std::string encodeClientFrame(Opcode op, std::string_view head, std::string_view body, const MaskKey& mask) {
    const std::size_t n = head.size() + body.size();
    std::string out;
    out.reserve(n + 14);
    appendHeader(out, op, n, mask, true);
    std::size_t start = out.size();
    out.append(head);
    out.append(body);
    // Head and body are masked as one run, because the key position must carry on across the join
    // and not restart at the body.
    applyMask(out.data() + start, n, mask);
    return out;
}

std::string closePayload(std::uint16_t code) {
    // High byte first: 1002 becomes 0x03 0xEA.
    return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

std::string makeKey() {
    return util::base64Encode(randomBytes(16));
}

std::string acceptFor(std::string_view key) {
    std::string text = std::string(key) + std::string(kGuid);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // The length is given explicitly because the digest is raw bytes and may contain a zero.
    return util::base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string upgradeRequest(std::string_view hostHeader, std::string_view target, std::string_view key,
                           std::string_view userAgent) {
    std::string r;
    r += "GET ";
    r += target;
    r += " HTTP/1.1\r\nHost: ";
    r += hostHeader;
    r += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
    r += key;
    r += "\r\nSec-WebSocket-Version: 13\r\n";
    if (!userAgent.empty()) {
        r += "User-Agent: ";
        r += userAgent;
        r += "\r\n";
    }
    r += "\r\n";
    return r;
}

bool upgradeAccepted(std::string_view head, std::string_view key) {
    // "HTTP/1.1 101 Switching Protocols"
    auto lineEnd = head.find("\r\n");
    std::string_view status = head.substr(0, lineEnd);
    auto space = status.find(' ');
    if (space == std::string_view::npos || status.substr(space + 1, 3) != "101") return false;
    if (util::toLower(headerValue(head, "Upgrade")) != "websocket") return false;
    if (!hasToken(headerValue(head, "Connection"), "upgrade")) return false;
    if (hasHeader(head, "Sec-WebSocket-Extensions") || hasHeader(head, "Sec-WebSocket-Protocol")) return false;
    // Compared with case, unlike the checks above, since case carries meaning in base64.
    return headerValue(head, "Sec-WebSocket-Accept") == acceptFor(key);
}

bool closeCodeAllowed(std::uint16_t code) {
    if (code >= 3000 && code <= 4999) return true;
    // 1005 and 1006 only describe a close locally and must not appear in a frame; 1004 is
    // reserved.
    return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

void FrameReader::append(const char* data, std::size_t n) {
    if (n == 0) return;
    std::memcpy(space(n), data, n);
    commit(n);
}

// Returns room for n bytes at the end of the unread data. They count only after commit, and the
// pointer is good only until the next call, which may move or replace the buffer.
char* FrameReader::space(std::size_t n) {
    // drop what was read once it is most of the buffer, so a long stream does not grow it
    if (pos > 0 && (pos >= end / 2 || capacity - end < n)) {
        std::memmove(buffer.get(), buffer.get() + pos, end - pos);
        end -= pos;
        pos = 0;
    }
    if (capacity - end < n) {
        // Doubling keeps repeated small appends cheap; end + n covers a single large one. With
        // capacity 4096, end 4000 and n 200, the new size is 8192.
        std::size_t grown = std::max(capacity * 2, end + n);
        std::unique_ptr<char[]> bigger(new char[grown]);
        if (end > 0) std::memcpy(bigger.get(), buffer.get(), end);
        buffer = std::move(bigger);
        capacity = grown;
    }
    return buffer.get() + end;
}

FrameReader::Status FrameReader::next(Frame& out) {
    // The rest of an oversized payload is discarded as it arrives. Once it is used up, the same
    // call goes on to the frame behind it.
    if (skipLeft > 0) {
        const std::size_t passed = static_cast<std::size_t>(std::min<std::uint64_t>(skipLeft, end - pos));
        pos += passed;
        skipLeft -= passed;
        if (skipLeft > 0) return Status::NeedMore;
    }
    const std::size_t avail = end - pos;
    if (avail < 2) return Status::NeedMore;
    const auto* p = reinterpret_cast<const unsigned char*>(buffer.get() + pos);
    const bool fin = p[0] & 0x80;
    const unsigned op = p[0] & 0x0F;
    const bool masked = p[1] & 0x80;
    std::uint64_t length = p[1] & 0x7F;
    std::size_t header = 2;
    // no extensions were negotiated, and servers never mask
    if ((p[0] & 0x70) != 0 || masked) return Status::ProtocolError;
    const bool control = op >= 0x8;
    if (!(op <= 0x2 || (op >= 0x8 && op <= 0xA))) return Status::ProtocolError;
    if (control && (!fin || length > 125)) return Status::ProtocolError;
    if (length == 126) {
        // pos has not moved yet, so after NeedMore the header is simply parsed again from its
        // first byte.
        if (avail < 4) return Status::NeedMore;
        length = (std::uint64_t(p[2]) << 8) | p[3];
        header = 4;
    } else if (length == 127) {
        if (avail < 10) return Status::NeedMore;
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
        if (length >> 63) return Status::ProtocolError;
        header = 10;
    }
    // Checked before waiting for the payload, so an oversized frame never has to fit in the
    // buffer. Skipped is reported once, at the header, with opcode and fin set but the payload
    // empty.
    if (length > maxPayload) {
        // control frames are short (above), so this is a data frame
        out.opcode = static_cast<Opcode>(op);
        out.fin = fin;
        out.payload.clear();
        pos += header;
        skipLeft = length;
        const std::size_t passed = static_cast<std::size_t>(std::min<std::uint64_t>(skipLeft, end - pos));
        pos += passed;
        skipLeft -= passed;
        return Status::Skipped;
    }
    // avail is at least header by now, so the subtraction cannot wrap.
    if (avail - header < length) return Status::NeedMore;
    out.opcode = static_cast<Opcode>(op);
    out.fin = fin;
    out.payload.assign(buffer.get() + pos + header, static_cast<std::size_t>(length));
    pos += header + static_cast<std::size_t>(length);
    return Status::Frame;
}

} // namespace mc::p2p::ws
