#pragma once
// libcurl behind the HTTP client: only core's own transfer code (the client
// and the parallel downloader) includes this.

#include <string>
#include <string_view>

#include <curl/curl.h>

#include "core/base/user_message.h"

namespace mc::http {

// Options every transfer carries: user agent, no signals, decoded encodings,
// HTTP/2 over TLS, keep-alive, close-on-exec sockets, http/https only, at most
// 10 redirects, the share handle, CA file (setting "http_ca_file", read only
// when set; tests use it for their own CA), DoH, proxy, speed limit.
void applyCommonOptions(CURL* handle);
// A socket as libcurl asks for it, close-on-exec: ours never reach a child
// process. CURL_SOCKET_BAD when it cannot be made.
curl_socket_t openPrivateSocket(const curl_sockaddr& addr);

// Redirect protocols allowed for a transfer that starts at url: "https" for an
// https URL (no downgrade to plain HTTP), else "http,https".
const char* redirectProtocolsFor(std::string_view url);

// The failure class of a libcurl result other than CURLE_OK.
NetFailure netFailureOf(CURLcode code);
// Its Russian text (netFailureText); libcurl's own words go to the log only.
std::string transferErrorText(CURLcode code);
// The same for a finished transfer on handle: a timeout after the connection
// was made, before the whole-transfer limit (timeoutSec, 0 = none), was the
// stall limit.
std::string transferErrorText(CURL* handle, CURLcode code, long timeoutSec);

} // namespace mc::http
