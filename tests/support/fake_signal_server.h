#pragma once
// A stand-in for the backend's P2P signalling server: the JSON messages of the
// mesh protocol, relay of binary envelopes between members, and scripted
// refusals and kicks. Members of the same network see each other.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ws_test_server.h"

namespace mc::test {

class FakeSignalServer {
public:
    // port 0: any free port.
    explicit FakeSignalServer(int port = 0);
    ~FakeSignalServer();

    bool started() const { return ws.started(); }
    int port() const { return ws.port(); }

    // "init" with this token is answered with "auth_failed".
    void refuseToken(const std::string& token);
    // Sends "kicked" to the member with this user name; false when unknown.
    bool kick(const std::string& username);
    // Drops every member's socket without a close frame.
    void dropAll();
    // Text messages received from members, in order, each with "from" (the
    // sender's peer id, empty before init) added.
    std::vector<nlohmann::json> received() const;
    // Waits until pred holds for some received message.
    bool waitFor(const std::function<bool(const nlohmann::json&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Binary envelopes relayed so far.
    long relayed() const;
    // Those of them that carried a connection's bytes (not acknowledgements or notices).
    long relayedData() const;
    // Peer ids of the members that sent "init" and are still connected.
    std::vector<std::string> members() const;

private:
    struct Member {
        std::shared_ptr<WsPeer> peer;
        std::string peerId, username, networkId;
        bool joined = false;
    };
    void acceptLoop();
    void serve(std::shared_ptr<Member> m);
    void handleText(const std::shared_ptr<Member>& m, const std::string& text);
    void handleBinary(const std::shared_ptr<Member>& m, const std::string& bytes);
    void sendTo(const std::shared_ptr<Member>& m, const nlohmann::json& msg);
    std::vector<std::shared_ptr<Member>> othersOf(const std::shared_ptr<Member>& m) const;

    WsTestServer ws;
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::vector<std::shared_ptr<Member>> live;
    std::vector<std::string> refused;
    std::vector<nlohmann::json> log;
    long relayCount = 0;
    long relayDataCount = 0;
    bool stopping = false;
    std::vector<std::thread> threads;
    std::thread acceptor;
};

} // namespace mc::test
