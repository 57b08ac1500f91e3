/*
 * Accepts WebSocket connections on one thread and serves each on a thread of its own, passing JSON
 * messages and binary frames between members of the same network. A connection counts as a member
 * once its "init" is accepted; before that its other messages are logged but not acted on. One
 * mutex guards the member list, the log and the counters, and messages are mostly sent after it is
 * released. Shutting down depends on dropping the sockets, which wakes the serving threads.
 */
#include "support/fake_signal_server.h"

#include <algorithm>

namespace mc::test {

using nlohmann::json;

FakeSignalServer::FakeSignalServer(int port) : ws(port) {
    acceptor = std::thread([this] { acceptLoop(); });
}

FakeSignalServer::~FakeSignalServer() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
        // Dropping the sockets ends the blocking reads in serve(). The joins come after the lock
        // is released, because the threads need it to finish.
        for (auto& m : live) m->peer->drop();
    }
    // Joined first: once the acceptor has ended, nothing adds to threads while the loop below
    // walks it.
    acceptor.join();
    for (auto& t : threads) t.join();
}

void FakeSignalServer::acceptLoop() {
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
        }
        // The short wait lets the loop notice stopping about every 50 ms.
        auto peer = ws.accept(std::chrono::milliseconds(50));
        if (!peer) continue;
        auto m = std::make_shared<Member>();
        m->peer = peer;
        std::lock_guard lock(mutex);
        // Checked again because the destructor may have gone through live during accept(). A peer
        // added after that would never be dropped, and joining its thread would hang.
        if (stopping) {
            peer->drop();
            return;
        }
        live.push_back(m);
        threads.emplace_back([this, m] { serve(m); });
    }
}

void FakeSignalServer::serve(std::shared_ptr<Member> m) {
    for (;;) {
        // A frame cut by a time-out would be lost, so wait for the whole one;
        // the destructor drops the connection to end this loop.
        auto f = m->peer->readFrame(std::chrono::hours(1));
        if (!f) break;
        if (f->opcode == WsOp::Close) {
            // The first two bytes of a close payload are the status code, which is echoed without
            // the reason text.
            m->peer->sendFrame(WsOp::Close, f->payload.substr(0, 2));
            break;
        }
        if (f->opcode == WsOp::Text) handleText(m, f->payload);
        if (f->opcode == WsOp::Binary) handleBinary(m, f->payload);
        if (f->opcode == WsOp::Ping) m->peer->sendFrame(WsOp::Pong, f->payload);
    }
    std::vector<std::shared_ptr<Member>> others;
    {
        std::lock_guard lock(mutex);
        others = othersOf(m);
        // Removed before the others are told, so members() no longer lists this peer when
        // "peer_left" arrives.
        live.erase(std::remove(live.begin(), live.end(), m), live.end());
    }
    if (m->joined)
        for (auto& o : others) sendTo(o, {{"type", "peer_left"}, {"peer_id", m->peerId}});
    m->peer->drop();
}

// The caller must hold mutex. Connections without an accepted "init" are left out.
std::vector<std::shared_ptr<FakeSignalServer::Member>> FakeSignalServer::othersOf(
    const std::shared_ptr<Member>& m) const {
    std::vector<std::shared_ptr<Member>> out;
    for (auto& o : live)
        if (o != m && o->joined && o->networkId == m->networkId) out.push_back(o);
    return out;
}

void FakeSignalServer::sendTo(const std::shared_ptr<Member>& m, const json& msg) {
    m->peer->sendFrame(WsOp::Text, msg.dump());
}

void FakeSignalServer::handleText(const std::shared_ptr<Member>& m, const std::string& text) {
    // With exceptions off, bad JSON gives a discarded value. It is still logged, then ignored as a
    // non-object.
    json msg = json::parse(text, nullptr, false);
    {
        std::lock_guard lock(mutex);
        json entry = msg;
        if (entry.is_object()) entry["from"] = m->peerId;
        log.push_back(entry);
        // Waiters wake before the message is acted on, so waitFor() returning doesn't mean that
        // the replies have gone out.
        cv.notify_all();
    }
    if (!msg.is_object()) return;
    std::string type = msg.value("type", "");
    if (type == "init") {
        std::vector<std::shared_ptr<Member>> others;
        bool refuse;
        {
            std::lock_guard lock(mutex);
            std::string token = msg.value("user_token", "");
            // A missing or empty token is refused as well. The socket stays open, so the client
            // may send "init" again.
            refuse = token.empty() || std::count(refused.begin(), refused.end(), token);
            if (!refuse) {
                m->peerId = msg.value("peer_id", "");
                m->username = msg.value("username", "");
                m->networkId = msg.value("network_id", "");
                // Needs networkId set first, since members are matched by it. If A is already
                // there when B joins, B gets a list with A, and A gets "peer_joined" for B.
                others = othersOf(m);
                m->joined = true;
            }
        }
        if (refuse) {
            sendTo(m, {{"type", "sys"}, {"msg", "auth_failed"}});
            return;
        }
        json list = json::array();
        for (auto& o : others) list.push_back({{"peer_id", o->peerId}, {"username", o->username}});
        sendTo(m, {{"type", "sys"}, {"msg", "connected"}, {"peer_list", list}});
        for (auto& o : others) sendTo(o, {{"type", "peer_joined"}, {"peer_id", m->peerId}, {"username", m->username}});
        return;
    }
    if (!m->joined) return;
    std::vector<std::shared_ptr<Member>> others;
    {
        std::lock_guard lock(mutex);
        others = othersOf(m);
    }
    if (type == "lan_broadcast") {
        json out = msg;
        out["peer_id"] = m->peerId;
        for (auto& o : others) sendTo(o, out);
    } else if (type == "admin_transferred") {
        json out = {{"type", "admin_transferred"}, {"new_admin", msg.value("new_admin", "")}};
        for (auto& o : others) sendTo(o, out);
        // The sender gets this one too, unlike a broadcast.
        sendTo(m, out);
    } else if (type == "webrtc_offer" || type == "webrtc_answer" || type == "webrtc_ice") {
        std::string target = msg.value("target_peer", "");
        json out = msg;
        // The target's id is swapped for the sender's, so the receiver knows whom to answer. A
        // target that isn't in the network gets nothing and the sender isn't told.
        out.erase("target_peer");
        out["source_peer"] = m->peerId;
        for (auto& o : others)
            if (o->peerId == target) sendTo(o, out);
    }
}

// A frame is 0x05, the id length n, n bytes of id, then the payload. For target "abc" n is 3, the
// id fills bytes 2 to 4 and the payload starts at byte 5. Shorter frames are dropped.
void FakeSignalServer::handleBinary(const std::shared_ptr<Member>& m, const std::string& bytes) {
    if (!m->joined || bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0x05) return;
    std::size_t n = static_cast<unsigned char>(bytes[1]);
    if (bytes.size() < n + 2) return;
    std::string target = bytes.substr(2, n);
    std::shared_ptr<Member> to;
    {
        std::lock_guard lock(mutex);
        for (auto& o : othersOf(m))
            if (o->peerId == target) to = o;
        if (to) {
            // Counted before the frame is sent, so the count can run ahead of delivery.
            ++relayCount;
            // data (0x01) or data with its offset (0x02)
            const auto tag = bytes.size() > n + 2 ? static_cast<unsigned char>(bytes[n + 2]) : 0;
            if (tag == 0x01 || tag == 0x02) ++relayDataCount;
        }
    }
    if (!to) return;
    // The sender's id in place of the target's, without copying the frame.
    std::string head;
    head.push_back(0x05);
    head.push_back(static_cast<char>(m->peerId.size()));
    head += m->peerId;
    to->peer->sendFrame(WsOp::Binary, head, std::string_view(bytes).substr(2 + n));
}

void FakeSignalServer::refuseToken(const std::string& token) {
    std::lock_guard lock(mutex);
    refused.push_back(token);
}

bool FakeSignalServer::kick(const std::string& username) {
    std::shared_ptr<Member> who;
    {
        std::lock_guard lock(mutex);
        // With several members of the same name, the one that connected last is chosen. Its socket
        // is left open.
        for (auto& m : live)
            if (m->joined && m->username == username) who = m;
    }
    if (!who) return false;
    sendTo(who, {{"type", "sys"}, {"msg", "kicked"}});
    return true;
}

void FakeSignalServer::dropAll() {
    std::lock_guard lock(mutex);
    // The entries stay in live until each serving thread sees the loss and sends "peer_left". New
    // connections are still accepted.
    for (auto& m : live) m->peer->drop();
}

std::vector<json> FakeSignalServer::received() const {
    std::lock_guard lock(mutex);
    return log;
}

bool FakeSignalServer::waitFor(const std::function<bool(const json&)>& pred, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex);
    // Looks through the whole log, so a message from before the call counts too. pred runs with
    // mutex held and must not call back into the server.
    return cv.wait_for(lock, timeout, [&] { return std::any_of(log.begin(), log.end(), pred); });
}

long FakeSignalServer::relayed() const {
    std::lock_guard lock(mutex);
    return relayCount;
}

long FakeSignalServer::relayedData() const {
    std::lock_guard lock(mutex);
    return relayDataCount;
}

std::vector<std::string> FakeSignalServer::members() const {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& m : live)
        if (m->joined) out.push_back(m->peerId);
    return out;
}

} // namespace mc::test
