#pragma once
// Where the launcher's own backend lives: one base address for the API, the
// update files and the signalling socket.

#include <string>

namespace mc::backend {

// The setting server_url (a built-in default when unset or not a string),
// with every trailing "/" removed.
std::string baseUrl();

} // namespace mc::backend
