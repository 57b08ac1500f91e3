#pragma once
// Plain TCP and UDP sockets with blocking helpers and simple result codes.
// Every socket made here is close-on-exec. The creator owns a socket and is
// the only one to close it; another thread that must wake a blocked accept or
// receive calls shutdownBoth, never closeSocket (a closed descriptor number
// can be reused at once by an unrelated open).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mc::net {

using Socket = int;
inline constexpr Socket kInvalidSocket = -1;

struct SrvRecord {
    std::string host;
    int port = 0;
    int priority = 0;
    int weight = 0;
};

// Nothing to start on POSIX; kept so callers read the same on every platform.
void init();
void closeSocket(Socket s);
// Blocks; kInvalidSocket on error or once the socket was shut down.
Socket accept(Socket listener);
// Sends every byte (in pieces of at most 1 MiB); never raises SIGPIPE.
bool sendAll(Socket s, const void* data, std::size_t n);
// Bytes read (> 0); 0 on orderly close; -1 on error; -2 when timeoutMs
// (>= 0) passed without data. A negative timeoutMs waits without limit.
int recvSome(Socket s, void* buf, int size, int timeoutMs);
int setNoDelay(Socket s);
int shutdownBoth(Socket s);

// UDP socket bound to localAddress (empty: any) whose multicast reaches
// programs on this machine only (TTL 0, loopback on).
Socket openMulticastSender(const std::string& localAddress);
bool sendTo(Socket s, const std::string& address, std::uint16_t port, const void* data, int n);
// The local IPv4 address the system would send datagrams to address:port
// from; empty when there is no route.
std::string sourceAddressFor(const std::string& address, std::uint16_t port);
// IPv4 address text of the other end of a connected socket; empty on error.
std::string peerAddress(Socket s);
// Whether the IPv4 address is one of this machine's (127/8 included).
bool isLocalAddress(const std::string& address);

// The SRV answer for a full name such as "_minecraft._tcp.example.org".
std::optional<SrvRecord> resolveSrv(const std::string& name);
// Lowest priority, then highest weight; the first one on a tie.
std::optional<SrvRecord> chooseSrv(const std::vector<SrvRecord>& records);
// SRV records of the answer section of a DNS reply; empty when malformed.
std::vector<SrvRecord> parseSrvAnswer(const unsigned char* msg, int len);

// "WSA error <errno>" for this thread's last socket error.
std::string wsaErrorText();
// IPv4 address text; port 0 lets the system choose, reported through boundPort.
Socket listenTcp(const std::string& address, int port, int* boundPort = nullptr, std::string* error = nullptr);
// Why connectTcp gave no socket: the other side answered no (nothing
// listens there), the name service said there is no such name (which is also
// what a machine without any name service hears), or nothing could be
// reached at all (no route, no name server, no answer in time).
enum class ConnectFailure { None, Refused, NoSuchName, Unreachable };

// Tries every resolved address, IPv4 first, each for up to timeoutMs.
// Returns a blocking socket.
Socket connectTcp(const std::string& host, int port, int timeoutMs, std::string* error = nullptr,
                  ConnectFailure* failure = nullptr);

// Numeric texts of the addresses a name resolves to; empty when it does not.
std::vector<std::string> resolveHost(const std::string& host);
// Whether the text is a numeric IPv4 (in any form the resolver takes) or IPv6 address.
bool isNumericAddress(const std::string& text);
// Whether a numeric address (IPv4 in any form the resolver takes, or IPv6)
// is reachable only from nearby: unspecified, loopback, private (10/8,
// 172.16/12, 192.168/16), shared (100.64/10, carrier NAT and overlay
// networks), link-local, IPv6 unique-local or site-local; an IPv4-mapped
// IPv6 address counts as its IPv4 one. False for names and public addresses.
bool isPrivateAddress(const std::string& numeric);

} // namespace mc::net
