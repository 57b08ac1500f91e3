// The game's status exchange ("server list ping") over one TCP connection.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/net/net.h"
#include "multiplayer/server_status.h"

namespace mc::servers {

namespace {

using nlohmann::json;

constexpr int kTimeoutMs = 3000;
constexpr std::size_t kReadSize = 8192;
// The game reads a status text of at most 32767 characters, three bytes
// each at most. The parse of a reply costs many times its size (4 MiB of
// empty arrays took 129 MB), so nothing longer is read or parsed.
constexpr std::uint32_t kMaxStatusText = 32767 * 3;
constexpr std::uint32_t kMaxPacket = kMaxStatusText + 10;  // with the packet id and the text's length
constexpr std::uint32_t kProtocolVersion = 767;

void putVarInt(std::string& out, std::uint32_t v) {
    do {
        auto byte = static_cast<unsigned char>(v & 0x7F);
        v >>= 7;
        if (v != 0) byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    } while (v != 0);
}

enum class Parse { Done, NeedMore, Fail };

// At most five bytes; a fifth byte that still says "more" is malformed.
Parse readVarInt(const std::string& buf, std::size_t& pos, std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < 5; ++i) {
        if (pos >= buf.size()) return Parse::NeedMore;
        auto byte = static_cast<unsigned char>(buf[pos++]);
        value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80)) return Parse::Done;
    }
    return Parse::Fail;
}

// The JSON text of a complete status reply at the start of buf.
Parse parseReply(const std::string& buf, std::string& jsonText) {
    std::size_t pos = 0;
    std::uint32_t length = 0;
    if (Parse p = readVarInt(buf, pos, length); p != Parse::Done) return p;
    if (length == 0 || length > kMaxPacket) return Parse::Fail;
    if (buf.size() - pos < length) return Parse::NeedMore;
    const std::size_t end = pos + length;
    // the packet is complete: running past its end is malformed, not "more to come"
    std::string packet = buf.substr(0, end);
    std::uint32_t id = 0;
    if (readVarInt(packet, pos, id) != Parse::Done || id != 0x00) return Parse::Fail;
    std::uint32_t textLength = 0;
    if (readVarInt(packet, pos, textLength) != Parse::Done || textLength > kMaxStatusText) return Parse::Fail;
    if (end - pos < textLength) return Parse::Fail;
    jsonText = packet.substr(pos, textLength);
    return Parse::Done;
}

// Throws for malformed JSON or a wrong type.
ServerStatus readStatusJson(const std::string& text, int pingMs) {
    // outside text: the nesting limit keeps a hostile reply cheap
    json doc = jsonutil::parse(text);
    ServerStatus st;
    st.online = true;
    st.pingMs = pingMs;
    if (!doc.is_object()) return st;
    if (auto p = doc.find("players"); p != doc.end()) {
        if (!p->is_object()) throw std::runtime_error("\"players\" is not an object");
        st.playersOnline = playerCount(*p, "online");
        st.playersMax = playerCount(*p, "max");
    }
    if (auto d = doc.find("description"); d != doc.end()) st.motd = util::stripFormatCodes(chatToText(*d));
    if (auto v = doc.find("version"); v != doc.end()) {
        if (!v->is_object()) throw std::runtime_error("\"version\" is not an object");
        st.version = util::stripFormatCodes(jsonutil::getStrict<std::string>(*v, "name", ""));
    }
    if (auto f = doc.find("favicon"); f != doc.end() && f->is_string()) setIcon(st, f->get<std::string>());
    return st;
}

// What is left until the deadline, for one blocking step of at most capMs.
int stepMs(Deadline deadline, int capMs) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, capMs));
}

struct SocketGuard {
    net::Socket s;
    ~SocketGuard() { net::closeSocket(s); }
};

} // namespace

void setIcon(ServerStatus& st, const std::string& dataUrl) {
    st.iconDataUrl = dataUrl;
    auto comma = dataUrl.find(',');
    if (comma != std::string::npos) st.icon = util::base64Decode(std::string_view(dataUrl).substr(comma + 1));
}

std::string chatToText(const json& component) {
    // Iterative: a server may nest "extra" deeply enough to exhaust the stack.
    std::string out;
    std::vector<const json*> pending{&component};
    while (!pending.empty()) {
        const json* node = pending.back();
        pending.pop_back();
        if (node->is_string()) {
            out += node->get_ref<const std::string&>();
        } else if (node->is_object()) {
            if (auto t = node->find("text"); t != node->end()) out += t->get<std::string>();
            if (auto e = node->find("extra"); e != node->end() && e->is_array())
                for (auto it = e->rbegin(); it != e->rend(); ++it) pending.push_back(&*it);
        }
    }
    return out;
}

std::optional<ServerStatus> pingServer(const std::string& host, int port) {
    return pingServer(host, port, std::chrono::steady_clock::now() + kAttemptBudget);
}

std::optional<ServerStatus> pingServer(const std::string& host, int port, Deadline deadline, PingFailure* failure) {
    PingFailure ignored;
    PingFailure& why = failure ? *failure : ignored;
    why = PingFailure::Unreached;
    auto t0 = std::chrono::steady_clock::now();
    const int connectMs = stepMs(deadline, kTimeoutMs);
    if (connectMs == 0) return std::nullopt;
    net::ConnectFailure connectFailure = net::ConnectFailure::None;
    SocketGuard sock{net::connectTcp(host, port, connectMs, nullptr, &connectFailure)};
    if (sock.s == net::kInvalidSocket) {
        if (connectFailure == net::ConnectFailure::Refused) why = PingFailure::HostAnswered;
        if (connectFailure == net::ConnectFailure::NoSuchName) why = PingFailure::NoSuchName;
        return std::nullopt;
    }
    // from here on every failure is the server's
    why = PingFailure::HostAnswered;
    auto t1 = std::chrono::steady_clock::now();
    int pingMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count());

    std::string packet;
    putVarInt(packet, 0x00);
    putVarInt(packet, kProtocolVersion);
    putVarInt(packet, static_cast<std::uint32_t>(host.size()));
    packet += host;
    packet.push_back(static_cast<char>((port >> 8) & 0xFF));
    packet.push_back(static_cast<char>(port & 0xFF));
    putVarInt(packet, 1);
    std::string request;
    putVarInt(request, static_cast<std::uint32_t>(packet.size()));
    request += packet;
    request += std::string("\x01\x00", 2);
    if (!net::sendAll(sock.s, request.data(), request.size())) return std::nullopt;

    std::string reply;
    char chunk[kReadSize];
    std::string jsonText;
    for (;;) {
        const int waitMs = stepMs(deadline, kTimeoutMs);
        if (waitMs == 0) return std::nullopt;
        int n = net::recvSome(sock.s, chunk, static_cast<int>(sizeof chunk), waitMs);
        if (n <= 0) return std::nullopt;
        reply.append(chunk, static_cast<std::size_t>(n));
        Parse p = parseReply(reply, jsonText);
        if (p == Parse::Done) break;
        if (p == Parse::Fail) return std::nullopt;
    }
    try {
        return readStatusJson(jsonText, pingMs);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace mc::servers
