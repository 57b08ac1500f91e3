#pragma once
// Loopback HTTP servers for tests.
//
// FixtureServer: in-process HTTP/1.1 on 127.0.0.1 with an ephemeral port.
// Each test declares its routes; every request is logged for assertions.
//
//     mc::test::FixtureServer srv;
//     srv.route("/a.json", {.statuses = {500, 500, 200}, .body = "{}"});
//     srv.route("/old", mc::test::FixtureRoute::redirectTo(srv.url("/a.json")));
//     srv.route("/gone", mc::test::FixtureRoute::dropped());
//     ... srv.url("/a.json") ... srv.hits("/a.json") ... srv.requests()
//
// TlsFixtureServer: httplib's HTTPS server with a test CA.
// NghttpdServer: nghttpd serving a folder over HTTP/2 with TLS, with a
// throw-away CA made by the openssl command; for the few tests that need h2.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

namespace mc::test {

struct FixtureRoute {
    // Status of the 1st, 2nd, ... request; the last one repeats.
    // 0 closes the connection without answering.
    std::vector<int> statuses{200};
    std::string body{};
    // When not empty: the body of the 1st, 2nd, ... request (last repeats);
    // otherwise `body` every time.
    std::vector<std::string> bodies{};
    std::string contentType = "application/octet-stream";
    std::vector<std::pair<std::string, std::string>> headers{};
    // Location header (sent with whatever status the sequence gives).
    std::string redirect{};
    // Wait before answering.
    std::chrono::milliseconds delay{0};
    // When above 0: send the body in pieces of this size with a pause after each.
    std::size_t trickleChunk = 0;
    std::chrono::milliseconds tricklePause{0};
    // Announce the full length but close the connection after this many body bytes.
    std::size_t cutAfter = npos;
    // Full control when set: fills the response; statuses/body/... are ignored.
    std::function<void(const httplib::Request&, httplib::Response&)> handler{};

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    static FixtureRoute ok(std::string body, std::string contentType = "application/octet-stream");
    static FixtureRoute json(std::string body);
    static FixtureRoute status(int code, std::string body = {});
    static FixtureRoute redirectTo(std::string location, int code = 302);
    static FixtureRoute dropped();
    // Streams `total` bytes of 'x' (chunked, or with the length announced);
    // `sent` counts what actually left the server.
    static FixtureRoute streamed(std::uint64_t total, bool announce, std::shared_ptr<std::atomic<std::uint64_t>> sent,
                                 std::string contentType = "application/octet-stream");
};

struct LoggedPart {
    std::string name;
    std::string fileName;
    std::string contentType;
    std::string content;
};

struct LoggedRequest {
    std::string method;
    std::string path;   // decoded, without the query
    std::string query;  // raw text after "?", empty when none
    httplib::Headers headers;  // case-insensitive names
    std::string body;          // empty for multipart forms, see parts
    std::vector<LoggedPart> parts;
    std::chrono::steady_clock::time_point time;  // when the request was read
    std::uint64_t connection = 0;                // 1, 2, ... per accepted connection

    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
};

class FixtureServer {
public:
    FixtureServer();
    ~FixtureServer();
    FixtureServer(const FixtureServer&) = delete;
    FixtureServer& operator=(const FixtureServer&) = delete;

    // Declares (or replaces) the route of an exact path; its hit count restarts.
    // Undeclared paths answer 404.
    void route(const std::string& path, FixtureRoute r);
    // Consulted for every logged request before its route: when it returns
    // true it has answered (e.g. 403 for a missing API key) and the route is
    // not used. Empty = none.
    void setGate(std::function<bool(const httplib::Request&, httplib::Response&)> gate);

    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string baseUrl() const;
    // baseUrl() + path
    std::string url(std::string_view path) const;

    std::vector<LoggedRequest> requests() const;
    std::vector<LoggedRequest> requests(std::string_view path) const;
    std::size_t hits(std::string_view path) const;
    void clearLog();
    // Connections accepted so far.
    std::uint64_t connections() const;
    // The most connections that were open at once (counted as each opens).
    std::size_t peakConnections() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl;
    int port_ = 0;
};

// Runs a program with an argv array and waits; returns its exit code
// (-1 when it could not start). Output goes to outputFile when given.
int runProgram(const std::vector<std::string>& argv,
               const std::filesystem::path& outputFile = {});

// A CA and a server certificate for 127.0.0.1/localhost, made in dir.
struct TestCertificates {
    std::filesystem::path caFile;
    std::filesystem::path keyFile;
    std::filesystem::path certFile;
};
// Empty paths when openssl is missing or fails.
TestCertificates makeTestCertificates(const std::filesystem::path& dir);

// HTTPS over HTTP/1.1 with the test CA, on httplib's own TLS server; for
// tests that need TLS but not HTTP/2. Declare routes on server() before the
// first request. Each connection carries one request, so it stops at once.
class TlsFixtureServer {
public:
    explicit TlsFixtureServer(const TestCertificates& certs);
    ~TlsFixtureServer();
    TlsFixtureServer(const TlsFixtureServer&) = delete;
    TlsFixtureServer& operator=(const TlsFixtureServer&) = delete;

    bool started() const { return port_ > 0; }
    httplib::Server& server();
    int port() const { return port_; }
    // "https://127.0.0.1:<port>"
    std::string baseUrl() const;

private:
    std::unique_ptr<httplib::SSLServer> svr;
    std::thread listener;
    int port_ = 0;
};

class NghttpdServer {
public:
    // True when the nghttpd program is installed.
    static bool available();

    // Serves docRoot over HTTPS (HTTP/2 only) on 127.0.0.1 with a fresh test
    // CA made in workDir. Check started() before use.
    NghttpdServer(const std::filesystem::path& docRoot, const std::filesystem::path& workDir);
    ~NghttpdServer();
    NghttpdServer(const NghttpdServer&) = delete;
    NghttpdServer& operator=(const NghttpdServer&) = delete;

    bool started() const { return pid > 0 && port_ > 0; }
    int port() const { return port_; }
    // "https://127.0.0.1:<port>"
    std::string baseUrl() const;
    const std::filesystem::path& caFile() const { return certs.caFile; }
    // TLS connections the server accepted, counted from its verbose log.
    int connections() const;
    std::string log() const;

private:
    TestCertificates certs;
    std::filesystem::path logFile;
    int pid = -1;
    int port_ = 0;
};

} // namespace mc::test
