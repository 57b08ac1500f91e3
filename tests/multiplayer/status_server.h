#pragma once
// A fake game server on 127.0.0.1 that answers the status exchange with
// scripted bytes, for the status query tests.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/net/net.h"

namespace mc::test {

// VarInt of the game's protocol.
inline std::string varInt(std::uint32_t v) {
    std::string out;
    do {
        auto b = static_cast<unsigned char>(v & 0x7F);
        v >>= 7;
        if (v) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (v);
    return out;
}

// A status reply packet carrying the JSON text.
inline std::string statusReply(const std::string& jsonText, std::uint32_t packetId = 0) {
    std::string packet = varInt(packetId) + varInt(static_cast<std::uint32_t>(jsonText.size())) + jsonText;
    return varInt(static_cast<std::uint32_t>(packet.size())) + packet;
}

class StatusServer {
public:
    // The reply of each connection, as pieces written with a pause between
    // them; the last script repeats for later connections.
    struct Script {
        std::vector<std::string> pieces;
        std::chrono::milliseconds pause{0};
    };

    // port 0: one the system chooses
    explicit StatusServer(std::vector<Script> scripts, int port = 0) : scripts(std::move(scripts)) {
        listener = net::listenTcp("127.0.0.1", port, &port_);
        thread = std::thread([this] { loop(); });
    }
    ~StatusServer() {
        net::shutdownBoth(listener);
        thread.join();
        net::closeSocket(listener);
    }

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    int connections() const { return count.load(); }
    // Bytes the client sent on each connection.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex);
        return received;
    }

private:
    void loop() {
        for (;;) {
            net::Socket s = net::accept(listener);
            if (s == net::kInvalidSocket) return;
            int index = count.fetch_add(1);
            std::string got = readRequest(s);
            {
                std::lock_guard lock(mutex);
                received.push_back(got);
            }
            const Script& sc = scripts[std::min<std::size_t>(index, scripts.size() - 1)];
            for (std::size_t i = 0; i < sc.pieces.size(); ++i) {
                if (i > 0) std::this_thread::sleep_for(sc.pause);
                if (!net::sendAll(s, sc.pieces[i].data(), sc.pieces[i].size())) break;
            }
            net::closeSocket(s);
        }
    }

    // The handshake packet and the status request (two bytes).
    static std::string readRequest(net::Socket s) {
        std::string buf;
        char chunk[4096];
        for (;;) {
            std::size_t pos = 0;
            std::uint32_t len = 0;
            int shift = 0;
            while (pos < buf.size() && shift < 35) {
                auto b = static_cast<unsigned char>(buf[pos++]);
                len |= std::uint32_t(b & 0x7F) << shift;
                shift += 7;
                if (!(b & 0x80)) break;
            }
            if (shift > 0 && buf.size() >= pos + len + 2) return buf;
            int n = net::recvSome(s, chunk, sizeof chunk, 3000);
            if (n <= 0) return buf;
            buf.append(chunk, static_cast<std::size_t>(n));
        }
    }

    std::vector<Script> scripts;
    net::Socket listener = net::kInvalidSocket;
    int port_ = 0;
    std::thread thread;
    std::atomic<int> count{0};
    mutable std::mutex mutex;
    std::vector<std::string> received;
};

} // namespace mc::test
