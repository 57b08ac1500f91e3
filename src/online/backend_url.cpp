/*
 * Builds backend addresses from the configured server and decides whether a URL may carry a
 * credential. The setting is read on each call, so a changed server applies to the next address
 * built. The credential check looks at the URL's text alone.
 */
#include "online/backend_url.h"

#include "core/base/text.h"
#include "core/files/settings.h"

namespace mc::backend {

namespace {
constexpr const char* kDefaultServerUrl = "https://olvane.ru/olvane";
}

std::string baseUrl() {
    std::string url = Settings::instance().get<std::string>("server_url", kDefaultServerUrl);
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

std::string skinRawUrl(const std::string& name) {
    return baseUrl() + "/api/skin/raw/" + util::urlEncode(name.empty() ? "MHF_Steve" : name);
}

std::string p2pSignalUrlFor(std::string_view b) {
    if (util::startsWith(b, "https://")) return "wss://" + std::string(b.substr(8)) + "/p2p-ws/";
    std::string_view r = b;
    if (auto at = b.find("://"); at != std::string_view::npos) r = b.substr(at + 3);
    if (util::startsWith(r, "127.0.0.1") || util::startsWith(r, "localhost"))
        return "ws://" + std::string(r.substr(0, r.find(':'))) + ":5001";
    return "ws://" + std::string(r) + "/p2p-ws/";
}

std::string p2pSignalUrl() { return p2pSignalUrlFor(baseUrl()); }

bool credentialsAllowed(std::string_view url) {
    std::string scheme = "http";  // what the HTTP client assumes without one
    std::string_view rest = url;
    if (auto at = url.find("://"); at != std::string_view::npos) {
        scheme = util::toLower(std::string(url.substr(0, at)));
        rest = url.substr(at + 3);
    }
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (authority.empty()) return true;
    if (scheme == "https") return true;
    if (scheme != "http") return false;
    std::string_view host;
    // An IPv6 address has colons of its own, so it is cut at the bracket: "[::1]:8080" gives
    // "[::1]".
    if (authority.front() == '[') {
        host = authority.substr(0, authority.find(']') + 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    const std::string h = util::toLower(std::string(host));
    return h == "127.0.0.1" || h == "localhost" || h == "[::1]";
}

} // namespace mc::backend
