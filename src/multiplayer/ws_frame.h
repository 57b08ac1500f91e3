#pragma once
// WebSocket wire format (RFC 6455) for the client side: the opening handshake,
// masked client frames and an incremental reader of server frames.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace mc::p2p::ws {

enum class Opcode : std::uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

// Close status codes this client sends.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseInvalidPayload = 1007;  // text that is not UTF-8
inline constexpr std::uint16_t kCloseTooBig = 1009;

// Whether a close frame may carry the code: the defined ones and those for
// applications (3000-4999); never 1005, 1006 or 1015, which only name states.
bool closeCodeAllowed(std::uint16_t code);

using MaskKey = std::array<unsigned char, 4>;

MaskKey randomMask();
// XORs n bytes that start at offset 0 of a masked payload with the key.
void applyMask(char* data, std::size_t n, const MaskKey& mask);
// One frame as a client sends it: payload masked with the key.
std::string encodeClientFrame(Opcode op, std::string_view payload, const MaskKey& mask, bool fin = true);
// One whole frame whose payload is head followed by body, built without joining them first.
std::string encodeClientFrame(Opcode op, std::string_view head, std::string_view body, const MaskKey& mask);
// A close frame's payload: the status code, big-endian.
std::string closePayload(std::uint16_t code);

// Sec-WebSocket-Key: 16 random bytes in base64.
std::string makeKey();
// The Sec-WebSocket-Accept a server must answer for the key.
std::string acceptFor(std::string_view key);

// The upgrade request. hostHeader is "host" or "host:port"; target is the path and query.
std::string upgradeRequest(std::string_view hostHeader, std::string_view target, std::string_view key,
                           std::string_view userAgent);
// Whether a response head (status line and headers, up to the blank line)
// accepts the upgrade for the key: status 101, Upgrade websocket, Connection
// upgrade, the right Sec-WebSocket-Accept, and no extension or subprotocol
// (the request asks for none).
bool upgradeAccepted(std::string_view head, std::string_view key);

struct Frame {
    Opcode opcode = Opcode::Text;
    bool fin = true;
    std::string payload;
};

// Server frames out of the received byte stream.
class FrameReader {
public:
    enum class Status { Frame, NeedMore, ProtocolError, Skipped };

    // Frames whose payload is larger than maxPayload are never buffered: next
    // gives Skipped with their opcode and fin (and no payload) once their
    // header is read, and their payload bytes are then passed over as they come.
    explicit FrameReader(std::size_t maxPayload) : maxPayload(maxPayload) {}

    void append(const char* data, std::size_t n);
    // Room for n more bytes, to receive into directly; commit then says how many arrived.
    char* space(std::size_t n);
    void commit(std::size_t n) { end += n; }
    // The next whole frame, or why there is none. After an error the reader is spent.
    Status next(Frame& out);

private:
    std::unique_ptr<char[]> buffer;  // not zero-filled: it is only ever written by receives
    std::size_t capacity = 0;
    std::size_t pos = 0;  // start of the first unread byte
    std::size_t end = 0;  // end of the received bytes
    std::size_t maxPayload;
    std::uint64_t skipLeft = 0;  // payload bytes of a skipped frame still to pass over
};

} // namespace mc::p2p::ws
