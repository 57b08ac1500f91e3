// The short forms over http::request: one-shot calls, fetches with retries and
// the single-file download.

#include "core/files/things.h"
#include "core/net/http.h"
#include "core/net/http_json.h"

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/user_message.h"
#include "core/base/write_failure.h"
#include "core/files/hash.h"
#include "core/files/part_file.h"
#include "core/files/util.h"
#include "core/net/http_curl.h"
#include "core/net/http_write_error.h"

namespace mc::http {

namespace fs = std::filesystem;

namespace {

// Waits, but gives up as soon as the token is set.
void sleepCancellable(int ms, const CancelToken* cancel) {
    // The steady clock keeps a change of the system time from stretching or cutting the wait.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cancel) cancel->throwIfCancelled();
        auto left = end - std::chrono::steady_clock::now();
        // Slices of at most 20 ms bound how late a cancel is noticed; 50 ms is slept as roughly
        // 20, 20 and 10.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
    }
    // Catches a token set during the last slice, and is the only check when ms is 0.
    if (cancel) cancel->throwIfCancelled();
}

bool isSuccess(int status) {
    return status >= 200 && status <= 299;
}

// The status travels with the exception; it is 0 when no HTTP answer arrived.
HttpError makeError(const std::string& failure, const std::string& url, int status) {
    return HttpError(failure + " (" + redactUrl(url) + ")", status);
}

} // namespace

// request() reports a cancel through a flag instead of throwing; this turns the flag into the
// exception that unwinds the job.
void throwIfCancelled(const Response& resp) {
    if (resp.cancelled) throw CancelledError();
}

std::string failureText(const Response& resp) {
    // Must come first: a cancelled response also carries an error text, which would otherwise be
    // returned as an ordinary failure.
    throwIfCancelled(resp);
    if (!resp.error.empty()) return resp.error;
    // An empty result means success; an unfollowed 3xx counts as a failure.
    return isSuccess(resp.status) ? std::string() : httpStatusMessage(resp.status);
}

// One attempt; a failed transfer comes back in the response's error, not as an exception.
Response get(const std::string& url, Headers headers, int timeoutSec) {
    Request r;
    r.url = url;
    r.headers = std::move(headers);
    r.timeout = timeoutSec;
    return request(r);
}

// The body is sent as it stands, so the caller must have form-encoded it already.
Response postForm(const std::string& url, const std::string& body, Headers headers, bool carriesSecret) {
    Request r;
    r.url = url;
    r.method = "POST";
    r.body = body;
    r.headers = std::move(headers);
    // Appended without looking for an existing one: a Content-Type among the caller's headers
    // would be sent as well.
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    r.timeout = 30;
    // Makes request() refuse redirects, so a 3xx answer comes back as an error and the body never
    // goes to another address.
    r.carriesSecret = carriesSecret;
    return request(r);
}

Response postJson(const std::string& url, const nlohmann::json& body, Headers headers, int timeoutSec,
                  bool stallLimit, bool carriesSecret) {
    Request r;
    r.url = url;
    r.method = "POST";
    r.body = body.dump();  // compact; throws on invalid UTF-8 before anything is sent
    r.headers = std::move(headers);
    r.headers.emplace_back("Content-Type", "application/json");
    r.headers.emplace_back("Accept", "application/json");
    r.timeout = timeoutSec;
    r.stallLimit = stallLimit;
    r.carriesSecret = carriesSecret;
    return request(r);
}

nlohmann::json parseJson(const Response& resp) {
    // Deep nesting is refused like any malformed answer, before the parser
    // recurses into it.
    if (jsonutil::nestsDeeperThan(resp.body, jsonutil::kMaxDepth))
        throw nlohmann::json::parse_error::create(
            101, 0, "nesting deeper than " + std::to_string(jsonutil::kMaxDepth) + " levels", nullptr);
    return nlohmann::json::parse(resp.body);
}

// Makes up to retries + 1 attempts. Transfer errors and statuses outside 2xx are retried, except
// 404; the last failure is thrown as HttpError. A negative count sends nothing and throws too.
std::string getString(const std::string& url, int retries) {
    if (retries < 0) throw makeError("", url, 0);
    std::string failure;
    int status = 0;
    for (int k = 1; k <= retries + 1; ++k) {
        Response resp = get(url, {}, 30);
        // A cancel must leave the loop here, or it would be counted as a failed attempt.
        throwIfCancelled(resp);
        status = resp.status;
        if (!resp.error.empty()) {
            failure = resp.error;
        } else if (isSuccess(resp.status)) {
            return std::move(resp.body);
        } else {
            failure = httpStatusMessage(resp.status);
        }
        if (resp.status == 404) break;
        if (k <= retries) {
            log::debug("http", "GET {} failed ({}), retrying", redactUrl(url), failure);
            // The pause grows with each attempt: with two retries it is 400 ms, then 800 ms. get()
            // sets no token, so request() watched this same one.
            sleepCancellable(400 * k, currentCancelToken());
        }
    }
    throw makeError(failure, url, status);
}

nlohmann::json getJson(const std::string& url, const Headers& headers, int retries) {
    if (retries < 0) throw makeError("", url, 0);
    std::string failure;
    int status = 0;
    for (int k = 1; k <= retries + 1; ++k) {
        Response resp = get(url, headers, 30);
        throwIfCancelled(resp);
        status = resp.status;
        if (!resp.error.empty()) {
            failure = resp.error;
        } else if (isSuccess(resp.status)) {
            try {
                // A parse failure is caught below and becomes a retryable failure; the parser's
                // own words go only to the log.
                return parseJson(resp);
            } catch (const std::exception& e) {
                log::debug("http", "GET {}: {}", redactUrl(url), e.what());
                failure = "Сервер прислал повреждённые данные";
            }
        } else {
            failure = httpStatusMessage(resp.status);
        }
        int s = resp.status;
        // These statuses are final only when the transfer itself was whole. If the connection
        // broke after a 404 header, error is set and the request is tried again.
        if (resp.error.empty() && (s == 400 || s == 401 || s == 403 || s == 404)) break;
        if (k <= retries) {
            log::debug("http", "GET {} failed ({}), retrying", redactUrl(url), failure);
            sleepCancellable(400 * k, currentCancelToken());
        }
    }
    // Status is that of the last attempt, so it can be 200 when the answer arrived but did not
    // parse.
    throw makeError(failure, url, status);
}

void downloadFile(const std::string& url, const fs::path& dest, std::uint64_t maxBytes, const std::string& sha1,
                  const std::function<void(std::uint64_t, std::uint64_t)>& progress,
                  const CancelToken* cancel) {
    // Resolved here because the checks and pauses between attempts need the token too, not just
    // request().
    if (!cancel) cancel = currentCancelToken();
    // Leftovers of dest that no download holds any more. Never a deleted
    // instance's or world's folder made again.
    util::ensureDirInThing(dest.parent_path());
    util::removeDeadParts(dest.parent_path(), {dest.filename().native()});
    // Each attempt writes a locked part file of its own: another download of
    // dest never hands this one's half over, and no clean-up takes it.
    util::PartFile part;
    // Hides the namespace function of the same name: this one looks at the token itself, so it
    // also works before any response exists.
    auto throwIfCancelled = [&] {
        if (cancel && cancel->cancelled.load()) {
            // A stopped transfer leaves nothing behind: the next try starts over anyway.
            part.discard();
            throw CancelledError();
        }
    };

    std::string failure;
    int localError = 0;
    bool done = false;
    for (int k = 1; k <= 3 && !done; ++k) {
        throwIfCancelled();
        // After a checksum mismatch the loop comes back with the rejected copy still in hand; it
        // is dropped before a new part is made.
        part.discard();
        part = util::PartFile::create(dest);
        if (!part.ok()) {
            // Failing to create the part is a local problem, so the loop ends without a request.
            localError = part.error() ? part.error() : EIO;
            break;
        }
        Request r;
        r.url = url;
        // No limit on the whole transfer, since a large file may take long. With 0, a timeout
        // after connecting is reported as a stall.
        r.timeout = 0;
        r.connectTimeout = 10;
        // request() writes to and flushes a stream passed this way but does not close it; that is
        // done below.
        r.outputFile = part.stream();
        r.maxBodyBytes = maxBytes;
        r.progress = progress;
        r.cancel = cancel;
        Response resp = request(r);
        const bool closed = part.closeStream();
        // Saved at once, because later calls may overwrite errno.
        const int closeError = closed ? 0 : errno;
        // Checked before the results are judged, so a cancelled transfer is not reported as a
        // network or disk failure.
        throwIfCancelled();

        // lastBodyWriteError() is kept per thread and reset by the next transfer, so it has to be
        // read on this thread before another request.
        if (const int written = lastBodyWriteError(); written != 0 || !closed) {
            // the disk's side: no other attempt mends it
            localError = written != 0 ? written : (closeError ? closeError : EIO);
            break;
        }
        if (!resp.error.empty()) {
            failure = resp.error;
        } else if (!closed) {
            failure = transferErrorText(CURLE_WRITE_ERROR);
        } else if (isSuccess(resp.status)) {
            // Without an expected checksum, a 2xx status and a cleanly closed file are enough.
            if (sha1.empty()) {
                done = true;
                break;
            }
            // Hashes the file on disk after closing, so it covers what was really stored. A file
            // that cannot be hashed counts as a mismatch.
            auto digest = hash::sha1File(part.path());
            if (digest && util::toLower(*digest) == util::toLower(sha1)) {
                done = true;
                break;
            }
            failure = "Контрольная сумма не совпала";
            continue;  // a damaged copy is fetched again at once
        } else {
            failure = httpStatusMessage(resp.status);
        }
        // Asking again would not help with these; the part, which may hold an error page, is
        // dropped after the loop.
        if (resp.status == 403 || resp.status == 404 || resp.error == kBodyTooLarge) break;
        log::debug("http", "Download of {} failed ({}), attempt {}", redactUrl(url), failure, k);
        part.discard();
        sleepCancellable(500 * k, cancel);
    }

    if (!done) {
        part.discard();
        // A local error is worded with its errno and destination; otherwise the last network,
        // status or checksum failure is given.
        if (localError != 0)
            throw std::runtime_error("Не удалось сохранить «" + util::pathToUtf8(dest.filename()) +
                                     "»: " + writeFailureText(localError, dest));
        throw std::runtime_error("Ошибка загрузки " + redactUrl(url) + ": " + failure);
    }
    // rename replaces the destination atomically: it never holds a partial file.
    std::error_code ec;
    if (!part.moveTo(dest, ec)) {
        log::warn("http", "Moving {} into place failed: {}", util::pathToUtf8(dest), ec.message());
        part.discard();
        throw std::runtime_error("Не удалось сохранить «" + util::pathToUtf8(dest.filename()) + "»: " +
                                 writeFailureText(ec.value(), dest));
    }
}

} // namespace mc::http
