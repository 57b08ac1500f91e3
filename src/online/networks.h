#pragma once
// The backend's registry of P2P networks: the list of the account's networks
// and the six actions on them. Every call is a POST of a JSON object carrying
// the machine id, with the current token; none throws for a network or
// server failure.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mc::backend {

struct NetResult {
    bool ok = false;
    std::string error;  // may be set even when ok
    nlohmann::json data;  // the parsed answer whenever it was JSON
};

struct NetworkMember {
    std::string username;
    bool isBeta = false;
    bool isDev = false;
};

struct Network {
    std::string id;  // a numeric id arrives as its decimal text
    std::string name;
    std::string adminUsername;
    bool isAdmin = false;
    bool isKcp = false;
    std::int32_t maxMembers = 6;
    std::vector<NetworkMember> members;
};

// Error text of a list answer of the wrong shape.
inline constexpr const char* kBadNetworkList = "Сервер прислал список сетей в неверном виде";

// POSTs body (its "hwid" set to the machine id, in place) to the base address
// + path with the current token, 15 s, following no redirect (it carries the
// token, and passwords). An answer without "success" counts as
// success for a 2xx status.
NetResult netRequest(const std::string& path, nlohmann::json& body);

// The account's networks. On failure an empty list and, when given, the error
// in errorOut (kBadNetworkList for an answer of the wrong shape); limitOut
// gets the account's network limit (2 when not sent) on success only.
std::vector<Network> myNetworks(std::string* errorOut = nullptr, std::int32_t* limitOut = nullptr);
// Turns the answer of the list call into records; throws the JSON library's
// exceptions for an answer of the wrong shape.
std::vector<Network> parseNetworks(const nlohmann::json& answer);

NetResult createNetwork(const std::string& name, const std::string& password, std::int32_t maxMembers, bool isKcp);
NetResult joinNetwork(const std::string& name, const std::string& password);
// forceDelete asks to delete the network; otherwise the others keep it.
NetResult leaveNetwork(const std::string& networkId, bool forceDelete);
NetResult kickMember(const std::string& networkId, const std::string& username);
NetResult transferAdmin(const std::string& networkId, const std::string& newAdmin);
NetResult updateMaxMembers(const std::string& networkId, std::int32_t maxMembers);

} // namespace mc::backend
