#pragma once
// What the backend grants a machine id without an account: the developer and
// beta roles, and the update channel the updater follows.

#include <string>

namespace mc::backend {

struct Roles {
    bool isDeveloper = false;
    bool betaAccess = false;
};

// GET /api/user/roles?hwid=...; both false on any failure. Never throws or logs.
Roles fetchRoles();
// GET /api/update/channel?hwid=...; "stable" on any failure. Stores the result
// (also "stable" after a failure) for updateChannel(). Never throws or logs.
std::string fetchUpdateChannel();
// The stored channel; "stable" before any query or when it is empty.
std::string updateChannel();

} // namespace mc::backend
