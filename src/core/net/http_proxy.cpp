// Choosing the system proxy, and URLs made safe for logs.

#include "core/net/http.h"

#include "core/base/text.h"
#include "core/net/http_curl.h"

namespace mc::http {

namespace {

std::string withScheme(std::string proxy) {
    if (!proxy.empty() && proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
    return proxy;
}

} // namespace

std::string proxyFromList(std::string_view list) {
    std::string picked;
    for (const auto& entry : util::split(list, ';', true)) {
        auto parts = util::split(entry, '=', false);
        if (parts.size() == 1) {
            picked = parts[0];
            break;
        }
        if (parts.size() != 2) continue;
        if (parts[0] == "https") {
            picked = parts[1];
            break;
        }
        // No break here: this is only a fallback that a later https or plain entry may still
        // replace.
        if (parts[0] == "http") picked = parts[1];
    }
    return withScheme(std::move(picked));
}

ProxyConfig proxyFromEnvironment(const std::function<const char*(const char*)>& lookup) {
    auto first = [&](std::initializer_list<const char*> names) {
        for (const char* name : names) {
            const char* v = lookup(name);
            // A variable set to nothing counts as unset, so the next name gets its turn.
            if (v && *v) return std::string(v);
        }
        return std::string();
    };
    ProxyConfig c;
    // Nearly every transfer is https, so its proxy comes first. HTTP_PROXY in
    // capitals is left out on purpose, as libcurl does (CGI puts request
    // headers there).
    c.proxy = withScheme(first({"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"}));
    if (!c.proxy.empty()) c.noProxy = first({"no_proxy", "NO_PROXY"});
    return c;
}

std::string redactUrl(std::string_view url) {
    std::size_t schemeEnd = url.find("://");
    std::size_t authority = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
    // Bounding the authority first keeps an "@" in the path or query from being taken for the end
    // of the user info.
    std::size_t authorityEnd = url.find_first_of("/?#", authority);
    if (authorityEnd == std::string_view::npos) authorityEnd = url.size();

    std::string out(url.substr(0, authority));
    std::string_view hostPart = url.substr(authority, authorityEnd - authority);
    // The last "@" counts, since a password may hold one unescaped: "u:p@ss@host" must leave
    // "host".
    std::size_t at = hostPart.rfind('@');
    if (at != std::string_view::npos) hostPart.remove_prefix(at + 1);
    out += hostPart;

    std::string_view rest = url.substr(authorityEnd);
    std::size_t cut = rest.find_first_of("?#");
    out += rest.substr(0, cut);
    return out;
}

// The text is rebuilt from scheme, host and port alone, so a user name, password or path in a
// readable address is not copied.
std::string redactProxy(std::string_view proxy) {
    if (proxy.empty()) return {};
    const std::string text(proxy);
    std::string out;
    CURLU* u = curl_url();
    if (u && curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) == CURLUE_OK) {
        auto part = [&](CURLUPart which) {
            // Starts null so that curl_free has nothing to free when the part is absent.
            char* v = nullptr;
            std::string s;
            if (curl_url_get(u, which, &v, 0) == CURLUE_OK && v) s = v;
            curl_free(v);
            return s;
        };
        const std::string host = part(CURLUPART_HOST);
        const std::string port = part(CURLUPART_PORT);
        out = part(CURLUPART_SCHEME) + "://" + host + (port.empty() ? "" : ":" + port);
    } else {
        // Not even libcurl reads it: show nothing that might be a secret.
        const auto end = text.find("://");
        out = (end == std::string::npos ? std::string("http") : text.substr(0, end)) + "://(unreadable address)";
    }
    if (u) curl_url_cleanup(u);
    return out;
}

} // namespace mc::http
