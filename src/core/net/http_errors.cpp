// libcurl's result codes sorted into the failure classes a user is told about.

#include "core/net/http_curl.h"

namespace mc::http {

// Sorts libcurl results into failure classes and turns them into the text a user reads. Both
// transferErrorText forms end in netFailureText: the short one goes by the code alone, while the
// one with a handle first checks whether a timeout was really a stall. That check reads the
// handle's timings, so it must run after the transfer and before the handle is reset.
NetFailure netFailureOf(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return NetFailure::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return NetFailure::NameResolution;
    case CURLE_COULDNT_CONNECT: return NetFailure::Refused;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return NetFailure::Reset;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED: return NetFailure::Tls;
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING: return NetFailure::Partial;
    case CURLE_FILESIZE_EXCEEDED: return NetFailure::TooLarge;
    case CURLE_TOO_MANY_REDIRECTS:
    // A redirect from https to plain http ends with this code too, because redirectProtocolsFor
    // allows only https there.
    case CURLE_UNSUPPORTED_PROTOCOL: return NetFailure::Redirects;
    case CURLE_URL_MALFORMAT: return NetFailure::BadAddress;
    case CURLE_WRITE_ERROR: return NetFailure::WriteFailed;
    default: return NetFailure::Other;
    }
}

std::string transferErrorText(CURLcode code) {
    return netFailureText(netFailureOf(code));
}

std::string transferErrorText(CURL* handle, CURLcode code, long timeoutSec) {
    if (code == CURLE_OPERATION_TIMEDOUT) {
        curl_off_t connected = 0, total = 0;
        curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected);
        curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME_T, &total);
        // libcurl counts its whole-transfer limit in rounded milliseconds: it
        // may end a transfer a moment before the limit's last microsecond
        constexpr curl_off_t kEarlyUs = 100000;
        // With a limit of 30 s the threshold is 29,900,000 µs: a connected transfer that timed out
        // at 12 s stalled, one at 29.95 s hit the limit. A connect time of 0 means no connection
        // was made, which stays a plain timeout.
        if (connected > 0 && (timeoutSec <= 0 || total < static_cast<curl_off_t>(timeoutSec) * 1000000 - kEarlyUs))
            return netFailureText(NetFailure::Stalled);
    }
    return transferErrorText(code);
}

} // namespace mc::http
