#include "core/net/http.h"
#include "core/net/http_curl.h"
#include "core/net/http_write_error.h"
#include <cerrno>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include "core/base/log.h"
#include "core/base/thread_rules.h"
#include "core/files/settings.h"
#include "core/files/util.h"

namespace mc::http {

namespace {

constexpr const char* kProgramVersion = "2.0.0";
constexpr const char* kMakerWebAddress = "https://olvane.ru";
constexpr long kMaxRedirects = 10;

// Appended piece by piece: GCC 12 at -O3 warns falsely on a chain of "+".
std::string defaultUserAgent() {
    std::string ua = "OlvaneLauncher/";
    ua += kProgramVersion;
    ua += " (+";
    ua += kMakerWebAddress;
    ua += ')';
    return ua;
}

// Process-wide state. Function-local statics: usable from any static
// initialiser or thread, never destroyed before a late thread is done.
struct State {
    std::mutex mutex;  // guards the strings below and the share handle's lifetime
    std::string userAgent = defaultUserAgent();
    std::string dohUrl;
    ProxyConfig proxy;
    CURLSH* share = nullptr;
    std::atomic<std::int64_t> speedLimit{0};
    std::atomic<int> stallSeconds{kStallSeconds};
    std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;
};

State& state() {
    static State* s = new State();  // never destroyed: threads may outlive main
    return *s;
}

void shareLock(CURL*, curl_lock_data data, curl_lock_access, void*) {
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) state().shareLocks[data].lock();
}

void shareUnlock(CURL*, curl_lock_data data, void*) {
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) state().shareLocks[data].unlock();
}

CURLSH* currentShare() {
    std::lock_guard lock(state().mutex);
    return state().share;
}

// The calling thread's easy handle, cleaned up when the thread exits.
struct ThreadHandle {
    CURL* handle = nullptr;
    CURLSH* share = nullptr;  // the share handle it was made for
    // Drives the handle when a cancel token must be seen between polls.
    CURLM* multi = nullptr;
    ~ThreadHandle() {
        if (handle) curl_easy_cleanup(handle);
        if (multi) curl_multi_cleanup(multi);
    }
};

thread_local ThreadHandle th;

CURL* threadHandle() {
    // A handle that already holds connections must not be moved onto a new
    // share handle (libcurl then loses track of one of them); start afresh.
    CURLSH* share = currentShare();
    if (th.handle && th.share != share) {
        curl_easy_cleanup(th.handle);
        th.handle = nullptr;
    }
    if (!th.handle) {
        th.handle = curl_easy_init();
        th.share = share;
    }
    return th.handle;
}

struct TransferContext {
    bool tooLarge = false;
    int writeError = 0;  // errno of a failed write of the body to its file
    std::uint64_t written = 0;  // bytes put into the file
    std::string* body = nullptr;
    std::FILE* file = nullptr;
    std::map<std::string, std::string>* headers = nullptr;
    const Request* request = nullptr;
    const CancelToken* cancel = nullptr;  // the request's, else the job's
};

bool isCancelled(const CancelToken* cancel) {
    return cancel && cancel->cancelled.load();
}

// The easy interface polls for up to a second between progress calls; a
// cancelled job must stop sooner, so with a token the handle runs on this
// thread's multi handle, polled in short steps.
constexpr int kCancelPollMs = 50;

CURLcode perform(CURL* h, const CancelToken* cancel) {
    if (!cancel) return curl_easy_perform(h);
    if (!th.multi) th.multi = curl_multi_init();
    CURLM* m = th.multi;
    if (!m || curl_multi_add_handle(m, h) != CURLM_OK) return curl_easy_perform(h);
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(m, &running) != CURLM_OK) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
        bool done = false;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
                result = msg->data.result;
                done = true;
            }
        }
        if (done || running == 0) break;
        if (isCancelled(cancel)) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        curl_multi_poll(m, nullptr, 0, kCancelPollMs, nullptr);
    }
    curl_multi_remove_handle(m, h);
    return result;
}

thread_local int bodyWriteError = 0;

size_t onWrite(char* data, size_t size, size_t count, void* user) {
    auto* ctx = static_cast<TransferContext*>(user);
    size_t n = size * count;
    if (ctx->file) {
        // A body without a length (or lying about it) stops at the cap.
        if (ctx->written + n > ctx->request->maxBodyBytes) {
            ctx->tooLarge = true;
            return 0;
        }
        ctx->written += n;
        // A short write makes libcurl end the transfer with its write error.
        if (std::fwrite(data, 1, n, ctx->file) == n) return n;
        ctx->writeError = errno ? errno : EIO;
        return 0;
    }
    if (ctx->body->size() + n > ctx->request->maxBodyBytes) {
        ctx->tooLarge = true;  // libcurl stops with its write error
        return 0;
    }
    ctx->body->append(data, n);
    return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* ctx = static_cast<TransferContext*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string name = util::toLower(util::trim(line.substr(0, colon)));
        (*ctx->headers)[name] = util::trim(line.substr(colon + 1));
    }
    return n;
}

// libcurl opens its sockets inheritable
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* addr) { return openPrivateSocket(*addr); }

int onProgress(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t, curl_off_t) {
    auto* ctx = static_cast<TransferContext*>(user);
    const Request& req = *ctx->request;
    if (isCancelled(ctx->cancel)) return 1;
    if (req.progress)
        req.progress(static_cast<std::uint64_t>(dlNow < 0 ? 0 : dlNow),
                     static_cast<std::uint64_t>(dlTotal < 0 ? 0 : dlTotal));
    return 0;
}

} // namespace

void init() {
    State& s = state();
    curl_global_init(CURL_GLOBAL_ALL);
    {
        std::lock_guard lock(s.mutex);
        if (!s.share) {
            s.share = curl_share_init();
            if (s.share) {
                curl_share_setopt(s.share, CURLSHOPT_LOCKFUNC, &shareLock);
                curl_share_setopt(s.share, CURLSHOPT_UNLOCKFUNC, &shareUnlock);
                curl_share_setopt(s.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
                curl_share_setopt(s.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
            }
        }
    }

    ProxyConfig p = proxyFromEnvironment([](const char* name) { return std::getenv(name); });
    {
        std::lock_guard lock(s.mutex);
        s.proxy = p;
    }
    if (!p.proxy.empty()) log::info("http", "Using system proxy {}", redactProxy(p.proxy));

    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    log::info("http", "libcurl {} ({}), http2={}", v->version, v->ssl_version ? v->ssl_version : "no-ssl",
              (v->features & CURL_VERSION_HTTP2) ? "yes" : "no");
}

void shutdown() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.share) return;
    // libcurl refuses while an easy handle (a thread's reused one) still holds
    // it; then it stays for the rest of the process.
    if (curl_share_cleanup(s.share) == CURLSHE_OK) s.share = nullptr;
    // No curl_global_cleanup: detached job threads may still own easy handles.
}

void setDohUrl(std::string url) {
    std::lock_guard lock(state().mutex);
    state().dohUrl = std::move(url);
}

void setSpeedLimit(std::int64_t bytesPerSecond) {
    state().speedLimit.store(bytesPerSecond);
}

void setStallSeconds(int seconds) {
    state().stallSeconds.store(seconds < 0 ? 0 : seconds);
}

void setUserAgent(std::string ua) {
    std::lock_guard lock(state().mutex);
    state().userAgent = std::move(ua);
}

std::string userAgent() {
    std::lock_guard lock(state().mutex);
    return state().userAgent;
}

ProxyConfig proxy() {
    std::lock_guard lock(state().mutex);
    return state().proxy;
}

const char* redirectProtocolsFor(std::string_view url) {
    return util::startsWith(util::toLower(std::string(url.substr(0, 8))), "https://") ? "https" : "http,https";
}

curl_socket_t openPrivateSocket(const curl_sockaddr& addr) {
#ifdef SOCK_CLOEXEC
    const int fd = ::socket(addr.family, addr.socktype | SOCK_CLOEXEC, addr.protocol);
#else
    const int fd = ::socket(addr.family, addr.socktype, addr.protocol);
#endif
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

void applyCommonOptions(CURL* h) {
    State& s = state();
    // Read before taking the HTTP mutex: the two locks are never nested.
    std::string caFile = Settings::instance().get<std::string>("http_ca_file", "");

    std::string ua, doh;
    ProxyConfig proxy;
    {
        std::lock_guard lock(s.mutex);
        ua = s.userAgent;
        doh = s.dohUrl;
        proxy = s.proxy;
        // Under the mutex so shutdown cannot free the share handle in between.
        if (s.share) curl_easy_setopt(h, CURLOPT_SHARE, s.share);
    }

    curl_easy_setopt(h, CURLOPT_USERAGENT, ua.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
#ifdef _WIN32
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE | CURLSSLOPT_NATIVE_CA));
#endif
    // On Linux libcurl already trusts the system CA bundle; tests swap in their own CA.
    if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    if (!doh.empty()) curl_easy_setopt(h, CURLOPT_DOH_URL, doh.c_str());
    // Always set: an empty proxy keeps libcurl from reading the environment on
    // its own, so the proxy stays the one chosen at start-up.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
    if (!proxy.proxy.empty() && !proxy.noProxy.empty())
        curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.noProxy.c_str());
    std::int64_t limit = s.speedLimit.load();
    if (limit != 0) curl_easy_setopt(h, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(limit));
    if (const int stall = s.stallSeconds.load(); stall > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall));
    }
}

namespace {

bool hasAuthorization(const Headers& headers) {
    for (const auto& [name, value] : headers)
        if (util::toLower(name) == "authorization" && !value.empty()) return true;
    return false;
}

} // namespace

Response request(const Request& req) {
    checkMayBlock("http::request");
    Response resp;
    const CancelToken* cancel = req.cancel ? req.cancel : currentCancelToken();
    if (isCancelled(cancel)) {
        resp.error = "Отменено";
        resp.cancelled = true;
        return resp;
    }
    CURL* h = threadHandle();
    if (!h) {
        resp.error = transferErrorText(CURLE_OUT_OF_MEMORY);
        return resp;
    }
    curl_easy_reset(h);
    applyCommonOptions(h);

    util::FilePtr file;
    if (!req.outputPath.empty()) {
        if (req.outputPath.has_parent_path()) util::ensureDir(req.outputPath.parent_path());
        file = util::createFresh(req.outputPath);
        if (!file) {
            resp.error = "Не удалось открыть файл для записи: " + util::pathToUtf8(req.outputPath);
            return resp;
        }
    }

    TransferContext ctx;
    ctx.body = &resp.body;
    bodyWriteError = 0;
    ctx.file = file ? file.get() : req.outputFile;
    ctx.headers = &resp.headers;
    ctx.request = &req;
    ctx.cancel = cancel;

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ctx);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ctx);
    // A secret stays with the address it was given for: libcurl would resend a
    // body on 307/308 to whatever host the answer names.
    const bool secret = req.carriesSecret || hasAuthorization(req.headers);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.followRedirects && !secret ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, redirectProtocolsFor(req.url));
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(req.timeout));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(req.connectTimeout));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
    if (req.noProxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
    if (!req.stallLimit) curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 0L);
    // An announced length past the cap ends the transfer before the body.
    if (req.maxBodyBytes < static_cast<std::uint64_t>(INT64_MAX))
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.maxBodyBytes));

    curl_slist* headerList = nullptr;
    for (const auto& [name, value] : req.headers) {
        std::string line = name + ": " + value;
        curl_slist* next = curl_slist_append(headerList, line.c_str());
        if (next) headerList = next;
    }
    if (headerList) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList);

    curl_mime* form = nullptr;
    if (!req.parts.empty()) {
        form = curl_mime_init(h);
        for (const auto& p : req.parts) {
            curl_mimepart* part = curl_mime_addpart(form);
            curl_mime_name(part, p.name.c_str());
            if (!p.filePath.empty()) {
                std::string content = util::readFile(p.filePath).value_or(std::string());
                curl_mime_data(part, content.data(), content.size());
                std::string announced =
                    p.fileName.empty() ? util::pathToUtf8(p.filePath.filename()) : p.fileName;
                curl_mime_filename(part, announced.c_str());
            } else {
                curl_mime_data(part, p.data.data(), p.data.size());
            }
            if (!p.contentType.empty()) curl_mime_type(part, p.contentType.c_str());
        }
        curl_easy_setopt(h, CURLOPT_MIMEPOST, form);
    } else if (req.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    } else if (req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    } else if (req.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    CURLcode rc = perform(h, cancel);

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    resp.status = static_cast<int>(status);
    char* effective = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        resp.effectiveUrl = effective;

    if (rc != CURLE_OK) {
        if (rc == CURLE_ABORTED_BY_CALLBACK && isCancelled(cancel)) {
            resp.error = "Отменено";
            resp.cancelled = true;
        } else if (status >= 400 && (ctx.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)) {
            // a long error page: the status is the answer, not the size
            std::string().swap(resp.body);
        } else if (ctx.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
            resp.error = kBodyTooLarge;
            std::string().swap(resp.body);
        }
        else {
            resp.error = transferErrorText(h, rc, req.timeout);
            log::debug("http", "{} {}: {}", req.method, redactUrl(req.url), curl_easy_strerror(rc));
        }
    }

    if (secret && rc == CURLE_OK && status >= 300 && status < 400) {
        log::warn("http", "{} {}: redirect to {} not followed with a credential", req.method, redactUrl(req.url),
                  redactUrl(resp.headers.count("location") ? resp.headers["location"] : std::string()));
        resp.error = kSecretRedirected;
        std::string().swap(resp.body);
    }

    // The handle keeps these pointers until its next reset; drop them now.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_MIMEPOST, nullptr);
    curl_slist_free_all(headerList);
    curl_mime_free(form);

    if (ctx.file) {
        // Buffered bytes can still fail to reach the disk; that is a failed
        // transfer, not a short file reported as complete.
        bool flushed = std::fflush(ctx.file) == 0;
        if (!flushed && ctx.writeError == 0) ctx.writeError = errno ? errno : EIO;
        file.reset();
        if (!flushed && resp.error.empty()) resp.error = transferErrorText(CURLE_WRITE_ERROR);
    }
    bodyWriteError = ctx.writeError;
    return resp;
}

int lastBodyWriteError() { return bodyWriteError; }

} // namespace mc::http
