#pragma once
// A private session bus (a dbus-daemon of the test's own, on a socket in a
// temp folder) and a fake file chooser portal on it. While a SessionBus is
// alive DBUS_SESSION_BUS_ADDRESS points at it.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <systemd/sd-bus.h>

#include "support/test_env.h"


namespace mc::test {

class SessionBus {
public:
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;
    const std::string& address() const { return address_; }

private:
    TempDir dir_;
    pid_t daemon_ = -1;
    std::string address_;
    std::string savedAddress_;
    bool hadAddress_ = false;
};

// org.freedesktop.portal.Desktop with the FileChooser interface. Each call
// answers at once with the Response set by answer().
class FakePortal {
public:
    struct Call {
        std::string method; // "OpenFile" or "SaveFile"
        std::string parentWindow, title, handleToken, currentName;
        std::string currentFolder; // without its closing NUL
        bool directory = false, modal = false;
        std::vector<std::pair<std::string, std::vector<std::string>>> filters; // name, globs
        std::string currentFilter;
    };

    explicit FakePortal(const SessionBus& bus);
    ~FakePortal();
    FakePortal(const FakePortal&) = delete;
    FakePortal& operator=(const FakePortal&) = delete;

    // The next answers: response code (0 chosen, 1 cancelled) and URIs.
    void answer(std::uint32_t code, std::vector<std::string> uris);
    // One answer for the next call only, before those of answer().
    void answerOnce(std::uint32_t code, std::vector<std::string> uris);
    // Before the real answer, another client of the bus sends a Response
    // with this URI on the same request path.
    void forgeFirst(std::string uri);
    // The portal leaves the bus instead of answering.
    void vanishOnCall();
    std::vector<Call> calls() const;

    // the bus's method handler
    static int onCall(sd_bus_message* m, void* userdata, sd_bus_error* error);

private:
    void handle(sd_bus_message* m);
    void run();

    sd_bus* bus_ = nullptr;
    sd_bus* forger_ = nullptr;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::uint32_t code_ = 0;
    std::vector<std::string> uris_;
    std::vector<std::pair<std::uint32_t, std::vector<std::string>>> once_;
    std::string forged_;
    bool vanish_ = false;
    bool gone_ = false; // server thread only
    std::vector<Call> calls_;
    std::thread thread_;
};

} // namespace mc::test
