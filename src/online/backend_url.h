#pragma once
// Where the launcher's own backend lives: one base address for the API, the
// update files and the signalling socket, and the addresses built from it.

#include <string>
#include <string_view>

namespace mc::backend {

// The setting server_url (a built-in default when unset or not a string),
// with every trailing "/" removed.
std::string baseUrl();

// Raw skin PNG of a player name ("MHF_Steve" when empty), name percent-encoded.
std::string skinRawUrl(const std::string& name);

// WebSocket URL of the P2P signalling endpoint: wss for an https base; a
// loopback base gets the fixed local signalling port 5001 and no path.
std::string p2pSignalUrl();
// The same rule for a given base address.
std::string p2pSignalUrlFor(std::string_view base);

// Whether a credential (token, password) may travel to this URL: https, or
// plain http only to 127.0.0.1, localhost or ::1. A URL without a host (a bare
// path) is allowed: the HTTP client refuses it on its own.
bool credentialsAllowed(std::string_view url);

} // namespace mc::backend
