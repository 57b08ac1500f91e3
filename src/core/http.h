#pragma once
// The HTTP client: blocking requests over libcurl on the calling thread, one
// reused easy handle per thread, shared DNS and TLS-session caches, the
// system proxy, optional DNS-over-HTTPS and a per-transfer speed limit.
// Plus the short forms (get, post, fetch with retries, single-file download).
// The JSON forms are in core/http_json.h; libcurl itself stays behind
// core/http_curl.h, which only core's own transfer code includes.
//
// A URL's query string may carry API keys: logs and error texts show URLs only
// through redactUrl.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/jobs.h"

namespace mc {

// A fetch with retries that did not succeed. what(): failure text + " (" + URL + ")".
class HttpError : public std::runtime_error {
public:
    HttpError(const std::string& message, int status) : std::runtime_error(message), status(status) {}
    // Status of the last attempt; 0 when no response arrived.
    int status = 0;
};

} // namespace mc

namespace mc::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct MultipartPart {
    std::string name;
    std::string data;                // content when filePath is empty
    std::filesystem::path filePath;  // whole file sent as content (empty when unreadable)
    std::string fileName;            // announced name; default: last component of filePath
    std::string contentType;         // not announced when empty
};

// Cap of an in-memory response body unless the request raises it.
inline constexpr std::uint64_t kDefaultMaxBodyBytes = 64u << 20;
// Error text of a response past its cap.
inline constexpr const char* kBodyTooLarge = "Ответ сервера слишком большой";
// Error text of a request carrying a secret that the server sent elsewhere.
inline constexpr const char* kSecretRedirected =
    "Сервер перенаправил запрос на другой адрес: пароль и токен туда не отправлены";

struct Request {
    std::string url;  // used unchanged
    // "GET", "POST", "PUT", "PATCH", "DELETE" or "HEAD" (exact case); anything else is a GET.
    std::string method = "GET";
    Headers headers;
    std::string body;  // sent for POST, PUT, PATCH, DELETE
    // When not empty: a multipart form POST; method and body are not used.
    std::vector<MultipartPart> parts;
    int timeout = 30;         // whole transfer, seconds; 0 = no limit
    int connectTimeout = 10;  // seconds
    bool followRedirects = true;  // at most 10; never from https to http
    // A password or token in the body. Such a request, and one with an
    // "Authorization" header, follows no redirect: a 3xx answer ends it with
    // kSecretRedirected, so the secret never reaches another address.
    bool carriesSecret = false;
    // When not empty: the body goes to this file (folders created; whatever
    // stood there, a link included, is replaced, never written through).
    std::filesystem::path outputPath;
    // When set (outputPath empty): the body is appended to this open file,
    // which stays open; it is flushed at the end.
    std::FILE* outputFile = nullptr;
    // Bodies longer than this (in memory or in outputPath) end the transfer
    // with an error; callers that need more raise it.
    std::uint64_t maxBodyBytes = kDefaultMaxBodyBytes;
    // Bytes received so far, total expected (0 while unknown).
    std::function<void(std::uint64_t, std::uint64_t)> progress;
    const CancelToken* cancel = nullptr;
    bool noProxy = false;
    // false: only the timeout ends a slow answer (a service that may think for
    // a long while before its first byte).
    bool stallLimit = true;
};

struct Response {
    int status = 0;  // last response's status; 0 when none arrived
    std::string body;
    // Empty when the transfer completed, whatever the status. Otherwise
    // "Отменено", the output-file message, or libcurl's description.
    std::string error;
    // The cancel token stopped the transfer (error is "Отменено"); no failure.
    bool cancelled = false;
    std::string effectiveUrl;
    // Lower-cased names, trimmed values; a later line of the same name wins.
    std::map<std::string, std::string> headers;
};

// Once at start-up, after the settings are loaded: libcurl's global state, the
// share handle, the system proxy (read once per process).
void init();
// On the way out. Frees the share handle when no easy handle holds it any more;
// libcurl's global state is left alone (detached threads may still own handles).
void shutdown();

void setDohUrl(std::string url);          // empty = system DNS
void setSpeedLimit(std::int64_t bytesPerSecond);  // per transfer; 0 = none

// Every transfer (fetches, downloads) that moves less than
// kStallBytesPerSecond for the stall time ends with an error (NetFailure::
// Stalled) instead of hanging; Request::stallLimit turns it off for one.
inline constexpr long kStallBytesPerSecond = 1024;
inline constexpr int kStallSeconds = 30;
// The stall time for the process; 0 = none. Tests shorten it.
void setStallSeconds(int seconds);
void setUserAgent(std::string ua);
std::string userAgent();

// Performs the request on this thread's handle. Never throws for transfer or
// HTTP failures: the outcome is in the response.
Response request(const Request& req);

// ---- proxies

struct ProxyConfig {
    std::string proxy;    // "scheme://host:port", empty = direct
    std::string noProxy;  // host list for CURLOPT_NOPROXY, empty = none
};

// Picks one proxy from a Windows-style proxy list ("host:port" or
// "http=a:1;https=b:2"): a plain entry or the "https" entry ends the search,
// an "http" entry is kept unless a later one replaces it. Adds "http://" when
// the value has no scheme. Empty when the list offers nothing usable.
std::string proxyFromList(std::string_view list);

// The proxy of the usual environment variables (https_proxy, HTTPS_PROXY,
// http_proxy, all_proxy, ALL_PROXY; no_proxy, NO_PROXY), through the lookup
// function given (getenv in the program).
ProxyConfig proxyFromEnvironment(const std::function<const char*(const char*)>& lookup);

// The process-wide proxy in use (after init).
ProxyConfig proxy();

// The URL without user name, password, query and fragment, for logs and
// error texts. "https://u:p@host/a?key=1#x" -> "https://host/a".
std::string redactUrl(std::string_view url);
// A proxy address for the log: scheme, host and port only, read by libcurl's
// own URL parser (so a password holding "/", "#" or "@" never shows). An
// address libcurl cannot read shows as its scheme only.
std::string redactProxy(std::string_view proxy);

// Why a response is not a success, for a user: the transport text when no
// answer arrived, else the status class (httpStatusMessage). Empty on a 2xx.
// A cancelled transfer has no failure text: throws CancelledError, so no
// caller can wrap a cancel into an error of its own.
std::string failureText(const Response& resp);
// Throws CancelledError when the cancel token stopped the transfer.
void throwIfCancelled(const Response& resp);

// ---- short forms

// One GET; timeoutSec for the whole transfer. Never throws.
Response get(const std::string& url, Headers headers = {}, int timeoutSec = 30);
// One POST of an already form-encoded body; 30 s. Never throws. carriesSecret: Request's.
Response postForm(const std::string& url, const std::string& body, Headers headers = {}, bool carriesSecret = false);
// GET with retries (waits 400 ms, 800 ms, ...); a 404 ends at once.
// Throws HttpError when no attempt succeeds, CancelledError when cancelled.
std::string getString(const std::string& url, int retries = 2);
// Downloads to a part file of its own beside dest (util::PartFile), tests
// the SHA-1 (when given, any case), moves it into place. Three attempts; 403/404 and a body past maxBytes end at once. No
// part file is left behind on failure or cancellation. Throws std::runtime_error
// (Russian text) or CancelledError.
void downloadFile(const std::string& url, const std::filesystem::path& dest, std::uint64_t maxBytes,
                  const std::string& sha1 = {},
                  const std::function<void(std::uint64_t, std::uint64_t)>& progress = {},
                  const CancelToken* cancel = nullptr);

} // namespace mc::http
