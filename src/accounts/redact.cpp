#include "accounts/redact.h"

#include <algorithm>
#include <cctype>

#include <re2/re2.h>

#include "core/base/log.h"
#include "core/base/text.h"

namespace mc::auth {
namespace {

constexpr std::string_view kMask = "***";
constexpr std::string_view kUser = "<user>";

bool alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool wordChar(char c) { return alnum(c) || c == '_'; }
// A character of an identifier a name may stand inside ("ServerX", "x_y", a
// UTF-8 letter).
bool identChar(char c) { return wordChar(c) || static_cast<unsigned char>(c) >= 0x80; }
// A key's name: "accessToken", "X-Api-Key", "auth.token", "--accessToken".
bool nameChar(char c) { return alnum(c) || c == '_' || c == '-' || c == '.'; }
bool space(char c) { return c == ' ' || c == '\t'; }
bool valueEnd(char c) {
    return std::isspace(static_cast<unsigned char>(c)) || std::string_view("\"',;&)]}<>").find(c) != std::string_view::npos;
}
bool tokenChar(char c) { return alnum(c) || c == '+' || c == '/' || c == '_' || c == '-'; }

struct Span {
    std::size_t begin, end;
};

bool endsWithAny(std::string_view s, std::initializer_list<std::string_view> ends) {
    for (std::string_view e : ends)
        if (s.size() >= e.size() && s.substr(s.size() - e.size()) == e) return true;
    return false;
}

std::size_t valueEndFrom(std::string_view text, std::size_t i, char quote) {
    while (i < text.size() && text[i] != '\n' && (quote ? text[i] != quote : !valueEnd(text[i]))) ++i;
    return i;
}

// Values of keys named like a credential.
void namedValues(std::string_view text, std::vector<Span>& out) {
    const std::size_t n = text.size();
    for (std::size_t b = 0; b < n;) {
        if (!nameChar(text[b])) {
            ++b;
            continue;
        }
        std::size_t e = b;
        while (e < n && nameChar(text[e])) ++e;
        const std::string_view name = text.substr(b, e - b);
        const std::size_t dot = name.rfind('.');
        const std::string last = util::toLower(std::string(dot == std::string_view::npos ? name : name.substr(dot + 1)));
        b = e;
        // "pass" and "pwd" only as a whole name or its last part: "bypass", "renderPass" name no password
        const bool password = endsWithAny(last, {"password", "passwd"}) || last == "pass" || last == "pwd" ||
                              endsWithAny(last, {"_pass", "-pass", "_pwd", "-pwd"});
        if (!password && !endsWithAny(last, {"token", "secret", "apikey", "api_key", "api-key", "authorization",
                                             "credential", "credentials", "privatekey", "private_key", "accesskey",
                                             "access_key", "sessionid", "session_id", "xuid"}))
            continue;
        std::size_t i = e;
        if (i < n && (text[i] == '"' || text[i] == '\'')) ++i;  // the end of a quoted key
        const std::size_t afterName = i;
        while (i < n && space(text[i])) ++i;
        if (i < n && (text[i] == ':' || text[i] == '=')) {
            ++i;
            while (i < n && space(text[i])) ++i;
        } else if (!(name.substr(0, 1) == "-" && i > afterName)) {
            continue;  // neither "name: value" nor "--name value"
        }
        char quote = 0;
        if (i < n && (text[i] == '"' || text[i] == '\'')) quote = text[i++];
        std::size_t vb = i, ve = valueEndFrom(text, i, quote);
        // a scheme word: the credential follows it
        const std::string scheme = util::toLower(std::string(text.substr(vb, ve - vb)));
        if ((scheme == "bearer" || scheme == "basic" || scheme == "token" || scheme == "xbl3.0" ||
             scheme == "digest") && ve < n && space(text[ve])) {
            vb = ve;
            while (vb < n && space(text[vb])) ++vb;
            // "XBL3.0 x=<hash>;<token>": up to the end of the word
            ve = vb;
            while (ve < n && !std::isspace(static_cast<unsigned char>(text[ve])) && text[ve] != '"' &&
                   (!quote || text[ve] != quote))
                ++ve;
        }
        const std::string value = util::toLower(std::string(text.substr(vb, ve - vb)));
        // a password of any length; other values from four characters ("0" is the game's word for no xuid)
        if (value.size() >= (password ? 1u : 4u) && value != kMask && value != "null" && value != "true" &&
            value != "false" && value != "none")
            out.push_back({vb, ve});
    }
}

// "Bearer <credential>" wherever it stands.
void bearerValues(std::string_view text, std::vector<Span>& out) {
    const std::string lower = util::toLower(std::string(text));
    for (std::size_t at = lower.find("bearer"); at != std::string::npos; at = lower.find("bearer", at + 1)) {
        if (at > 0 && wordChar(text[at - 1])) continue;
        std::size_t i = at + 6;
        if (i >= text.size() || !space(text[i])) continue;
        while (i < text.size() && space(text[i])) ++i;
        const std::size_t end = valueEndFrom(text, i, 0);
        if (end - i >= 8) out.push_back({i, end});
    }
}

// "0000…", "ffff…", "abab…": a run of fewer than four different characters names nothing.
bool filler(std::string_view run) {
    std::string seen;
    for (char c : run) {
        const char low = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (seen.find(low) == std::string::npos) seen += low;
        if (seen.size() >= 4) return false;
    }
    return true;
}

// The last bytes of text before at, from a word's start: what a context
// pattern looks at.
std::string_view before(std::string_view text, std::size_t at, std::size_t bytes = 48) {
    std::size_t from = at > bytes ? at - bytes : 0;
    while (from > 0 && from < at && alnum(text[from - 1])) ++from;
    return text.substr(from, at - from);
}

// A commit's hash ("…git-155314e6…", "commit 1a2b3c…"): which build it is, not who.
bool commitHashAt(std::string_view text, std::size_t at) {
    static const RE2 kCommit(R"((?i)(?:^|[^a-z0-9])(?:git[-.: ]|commit[:= ]\s*|rev(?:ision)?[:= ]\s*)$)");
    return RE2::PartialMatch(before(text, at), kCommit);
}

// JWTs ("eyJ…" in three dotted parts), "sk-" keys, hex and base64-like runs.
void shapedValues(std::string_view text, std::vector<Span>& out) {
    const std::size_t n = text.size();
    for (std::size_t b = 0; b < n;) {
        if (!tokenChar(text[b]) || (b > 0 && tokenChar(text[b - 1]))) {
            ++b;
            continue;
        }
        std::size_t e = b;
        if (text.substr(b, 3) == "eyJ") {
            int dots = 0;
            while (e < n && (tokenChar(text[e]) || text[e] == '.' || text[e] == '=')) dots += text[e++] == '.';
            if (dots >= 2 && e - b >= 24) {
                out.push_back({b, e});
                b = e;
                continue;
            }
            e = b;
        }
        while (e < n && tokenChar(text[e])) ++e;
        std::size_t end = e;
        while (end < n && text[end] == '=') ++end;
        const std::string_view run = text.substr(b, e - b);
        b = e;
        if (run.size() >= 20 && run.substr(0, 3) == "sk-") {
            out.push_back({e - run.size(), end});
            continue;
        }
        // hex runs, each part of a longer run on its own (between '-' or '_')
        std::size_t hexStart = 0;
        for (std::size_t i = 0; i <= run.size(); ++i) {
            if (i < run.size() && std::isxdigit(static_cast<unsigned char>(run[i]))) continue;
            const bool bounded = i == run.size() || !alnum(run[i]);
            const bool startBounded = hexStart == 0 || !alnum(run[hexStart - 1]);
            // 16 digits and more name something (a player's id, a machine's, a
            // session's); shorter ones are versions, addresses and counts
            const std::string_view digits = run.substr(hexStart, i - hexStart);
            // all decimal: a number (a world seed, a time), not an id
            const bool decimal = std::all_of(digits.begin(), digits.end(),
                                             [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
            const std::size_t at = e - run.size() + hexStart;
            if (digits.size() >= 16 && bounded && startBounded && !decimal && !filler(digits) &&
                !commitHashAt(text, at))
                out.push_back({at, e - run.size() + i});
            hexStart = i + 1;
        }
        if (run.size() < 32) continue;
        int digits = 0, upper = 0, lower = 0;
        for (char c : run) {
            digits += std::isdigit(static_cast<unsigned char>(c)) != 0;
            upper += std::isupper(static_cast<unsigned char>(c)) != 0;
            lower += std::islower(static_cast<unsigned char>(c)) != 0;
        }
        if (digits < 3 || upper < 3 || lower < 3) continue;
        // "com/mojang/blaze3d/…": a path of words, not a key
        bool path = false;
        for (const std::string& part : util::split(run, '/', false)) {
            path = path || (part.size() >= 3 && std::all_of(part.begin(), part.end(), [](char c) {
                               return std::isalpha(static_cast<unsigned char>(c)) != 0;
                           }));
        }
        if (!path) out.push_back({e - run.size(), end});
    }
}

bool hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// UUIDs in their dashed form, 8-4-4-4-12 hex digits, between non-alphanumerics.
void uuidValues(std::string_view text, std::vector<Span>& out) {
    static constexpr std::size_t kLength = 36;
    const std::size_t n = text.size();
    for (std::size_t at = text.find('-'); at != std::string_view::npos; at = text.find('-', at + 1)) {
        // the first dash stands at offset 8
        if (at < 8 || at - 8 + kLength > n) continue;
        const std::size_t b = at - 8;
        if (b > 0 && alnum(text[b - 1])) continue;
        if (b + kLength < n && alnum(text[b + kLength])) continue;
        bool shaped = true;
        for (std::size_t i = 0; i < kLength && shaped; ++i) {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            shaped = dash ? text[b + i] == '-' : hex(text[b + i]);
        }
        if (shaped) out.push_back({b, b + kLength});
    }
}

bool utf8Byte(char c) { return static_cast<unsigned char>(c) >= 0x80; }
// A UTF-8 byte counts: "пользователь@пример.рф" is an address too.
bool mailLocalChar(char c) {
    return alnum(c) || utf8Byte(c) || std::string_view("_.%+-").find(c) != std::string_view::npos;
}
bool mailDomainChar(char c) { return alnum(c) || utf8Byte(c) || c == '-' || c == '.'; }

// The last label of a domain: letters, a national one in UTF-8 ("рф"), or
// its punycode ("xn--p1ai").
bool topLabel(std::string_view label) {
    if (label.size() < 2) return false;
    if (std::all_of(label.begin(), label.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }))
        return true;
    if (std::all_of(label.begin(), label.end(), utf8Byte)) return true;
    return label.size() > 4 && util::toLower(std::string(label.substr(0, 4))) == "xn--" &&
           std::all_of(label.begin() + 4, label.end(), [](char c) { return alnum(c) || c == '-'; });
}

// "scheme://user:password@": the user part of a URL, whatever it holds.
void urlUserValues(std::string_view text, std::vector<Span>& out) {
    static const RE2 kUser(R"([A-Za-z][A-Za-z0-9+.-]*://([^\s/?#@\[\]"'<>]+)@)");
    re2::StringPiece input(text.data(), text.size());
    re2::StringPiece user;
    while (RE2::FindAndConsume(&input, kUser, &user))
        out.push_back({static_cast<std::size_t>(user.data() - text.data()),
                       static_cast<std::size_t>(user.data() - text.data()) + user.size()});
}

// "name@host.tld": a local part, then a domain of dotted labels ending in
// letters ("Object@6d06d69c" of a Java object's default text has no dot).
void mailValues(std::string_view text, std::vector<Span>& out) {
    const std::size_t n = text.size();
    std::size_t done = 0;  // nothing before this is looked at again
    for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
        std::size_t b = at;
        while (b > done && mailLocalChar(text[b - 1])) --b;
        if (b == at) continue;
        // a URL's user part ("https://user:pass@host") is masked whole on its own
        std::size_t word = b;
        const std::size_t wordFloor = b > 512 ? b - 512 : 0;
        while (word > wordFloor && !std::isspace(static_cast<unsigned char>(text[word - 1])) && text[word - 1] != '"' &&
               text[word - 1] != '\'')
            --word;
        if (const std::size_t scheme = text.substr(word, at - word).rfind("://"); scheme != std::string_view::npos &&
            text.substr(word + scheme + 3, at - word - scheme - 3).find_first_of("/?#") == std::string_view::npos)
            continue;
        std::size_t e = at + 1;
        while (e < n && mailDomainChar(text[e])) ++e;
        while (e > at + 1 && (text[e - 1] == '.' || text[e - 1] == '-')) --e;  // a sentence's full stop
        const std::string_view domain = text.substr(at + 1, e - at - 1);
        const std::size_t dot = domain.rfind('.');
        if (dot == std::string_view::npos || dot == 0 || domain.size() - dot - 1 < 2) continue;
        // "Class@6d06d69c.field": an object's hash code, six to eight hex
        // digits in practice; "x@1c.ru" is a mail address
        const std::string_view first = domain.substr(0, domain.find('.'));
        if (first.size() >= 6 && first.size() <= 8 && std::all_of(first.begin(), first.end(), hex) &&
            std::any_of(first.begin(), first.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }))
            continue;
        if (!topLabel(domain.substr(dot + 1))) continue;
        out.push_back({b, e});
        done = e;
    }
}

bool refreshChar(char c) { return alnum(c) || std::string_view("!*$._-").find(c) != std::string_view::npos; }

// Microsoft refresh tokens: "M.C5…", "M.R3_…", a long run of letters, digits
// and "!*$._-" that no other shape takes whole.
void refreshValues(std::string_view text, std::vector<Span>& out) {
    static constexpr std::size_t kMinRun = 20;
    const std::size_t n = text.size();
    for (std::size_t at = text.find("M."); at != std::string_view::npos; at = text.find("M.", at + 1)) {
        if (at > 0 && refreshChar(text[at - 1])) continue;
        if (at + 2 >= n || !alnum(text[at + 2])) continue;
        std::size_t e = at + 3;
        while (e < n && refreshChar(text[e])) ++e;
        while (e > at + 3 && text[e - 1] == '.') --e;  // a sentence's full stop
        if (e - (at + 3) < kMinRun) continue;
        out.push_back({at, e});
        at = e - 1;
    }
}

bool startsWithIgnoreCase(std::string_view text, std::size_t at, std::string_view word) {
    if (text.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != std::tolower(static_cast<unsigned char>(word[i])))
            return false;
    return true;
}

// Each "<prefix><name>" (the name up to a separator) with the name as "<user>".
std::string maskAfter(std::string text, std::string_view prefix, std::string_view stops) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, from)) {
        std::size_t i = at + prefix.size();
        std::size_t end = i;
        while (end < text.size() && stops.find(text[end]) == std::string_view::npos &&
               !std::isspace(static_cast<unsigned char>(text[end])))
            ++end;
        out.append(text, from, i - from);
        if (end > i && text.compare(i, end - i, kUser) != 0) out += kUser;
        else out.append(text, i, end - i);
        from = end;
    }
    out.append(text, from);
    return out;
}

// What ends a path or a file name in a line of text.
bool pathStop(char c) {
    return std::isspace(static_cast<unsigned char>(c)) || std::string_view("\"'<>()[]{},;=").find(c) != std::string_view::npos;
}

// A path ("/tmp/hsperfdata_x", "mods\\a.jar") or a file name ("x_tools-1.0.jar"):
// a slash, or the extension of a file a game folder or a crash log names. Not
// any short last part: "entity.player.Player@6d06d69c.tick" is code.
bool pathLike(std::string_view token) {
    if (token.find('/') != std::string_view::npos || token.find('\\') != std::string_view::npos) return true;
    const std::size_t dot = token.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    static constexpr std::string_view kExtensions[] = {
        "jar", "zip", "log", "txt", "json", "json5", "toml", "cfg", "conf", "ini", "properties", "png", "jpg",
        "jpeg", "dat", "dat_old", "mca", "nbt", "gz", "xz", "tar", "7z", "rar", "sh", "bat", "cmd", "exe", "dll",
        "so", "dylib", "lock", "tmp", "mrpack", "yml", "yaml", "xml", "csv", "pid", "old", "bak", "db"};
    const std::string ext = util::toLower(std::string(token.substr(dot + 1)));
    return std::find(std::begin(kExtensions), std::end(kExtensions), ext) != std::end(kExtensions);
}

// A letter or digit of a name, a UTF-8 byte counted as a letter.
bool nameLetter(char c) { return alnum(c) || static_cast<unsigned char>(c) >= 0x80; }

// Whether a path's part is a dotted name of code ("net.minecraft.server.Main",
// "cpw.mods.modlauncher"): three parts or more, none empty, the last no
// file's extension.
bool dottedCodeName(std::string_view part) {
    const std::vector<std::string> labels = util::split(part, '.', false);
    if (labels.size() < 3) return false;
    for (const std::string& l : labels)
        if (l.empty() || !std::all_of(l.begin(), l.end(), identChar)) return false;
    return !pathLike(part);
}

// Inside paths and file names the name is masked as a segment or as a part
// of a file name between separators ("hsperfdata_x", "x-tools.jar"), never
// inside a longer word ("ServerX", "xanimator.jar").
std::string maskInPaths(const std::string& text, const std::string& name) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t b = 0; b < text.size();) {
        if (pathStop(text[b])) {
            out += text[b++];
            continue;
        }
        std::size_t e = b;
        while (e < text.size() && !pathStop(text[e])) ++e;
        const std::string_view token = std::string_view(text).substr(b, e - b);
        if (token.size() < name.size() || !pathLike(token)) {
            out.append(token);
            b = e;
            continue;
        }
        // a part that is a dotted name of code stays whole, whatever precedes it
        // ("knot//net.minecraft.server.Main", "cpw.mods.modlauncher@10.0.9/...")
        std::vector<bool> code(token.size(), false);
        for (std::size_t p = 0; p < token.size();) {
            std::size_t q = p;
            while (q < token.size() && std::string_view("/\\@").find(token[q]) == std::string_view::npos) ++q;
            if (dottedCodeName(token.substr(p, q - p))) std::fill(code.begin() + p, code.begin() + q, true);
            p = q + 1;
        }
        for (std::size_t i = 0; i < token.size();) {
            const std::size_t end = i + name.size();
            if (end <= token.size() && !code[i] && (i == 0 || !nameLetter(token[i - 1])) &&
                (end == token.size() || !nameLetter(token[end])) &&
                startsWithIgnoreCase(token, i, name)) {
                out += kUser;
                i = end;
            } else {
                out += token[i++];
            }
        }
        b = e;
    }
    return out;
}

// A byte of a host's label: a national one ("пример.рф") is UTF-8.
bool hostChar(char c) { return alnum(c) || c == '-' || utf8Byte(c); }

// Where a top-level domain makes a dotted name a host.
enum class Domain { None, Anywhere, WhereAHostStands };

// Top-level domains servers are commonly found under, in any case. Most make
// a host wherever they end a name; some are words of code and of the game's
// texts as well ("menu.online", "Level.INFO", "README.md", "lan.local"), and a
// name ending in one is a host only where a host stands.
Domain topLevelDomain(std::string_view label) {
    static constexpr std::string_view kAnywhere[] = {
        "com", "net", "org", "ru", "io", "gg", "de", "uk", "fr", "pl", "ua", "kz", "eu", "su", "xyz", "tv",
        "co", "fi", "nl", "se", "es", "cz", "lt", "lv", "ee", "jp", "cn", "kr", "br", "ca", "au", "nz", "tk",
        "ga", "biz", "icu", "uz", "ge", "рф", "рус", "бел", "укр"};
    static constexpr std::string_view kWhereAHostStands[] = {
        "info", "pro", "online", "club", "fun", "cc", "app", "dev", "top", "site", "space", "host", "games",
        "it", "sk", "in", "ml", "cf", "live", "pw", "ws", "mc", "am", "md", "me", "us", "by", "local", "lan",
        "home", "internal", "localdomain"};
    const std::string lower = util::toLower(std::string(label));
    if (std::find(std::begin(kAnywhere), std::end(kAnywhere), lower) != std::end(kAnywhere)) return Domain::Anywhere;
    // punycode of a national domain ("xn--p1ai")
    if (lower.size() > 4 && lower.compare(0, 4, "xn--") == 0) return Domain::Anywhere;
    if (std::find(std::begin(kWhereAHostStands), std::end(kWhereAHostStands), lower) != std::end(kWhereAHostStands))
        return Domain::WhereAHostStands;
    return Domain::None;
}

// Hosts of the game's publisher, its services and the mod sites, and their
// sub-domains: public, and a mod page's address tells the assistant which mod.
bool publicHost(std::string_view name) {
    static constexpr std::string_view kHosts[] = {
        "minecraft.net", "mojang.com", "minecraftservices.com", "modrinth.com", "curseforge.com", "forgecdn.net",
        "minecraftforge.net", "neoforged.net", "fabricmc.net", "quiltmc.org", "spongepowered.org", "github.com",
        "githubusercontent.com", "microsoft.com", "live.com", "xboxlive.com"};
    const std::string lower = util::toLower(std::string(name));
    return std::any_of(std::begin(kHosts), std::end(kHosts), [&](std::string_view host) {
        return lower == host || (lower.size() > host.size() && lower[lower.size() - host.size() - 1] == '.' &&
                                 std::string_view(lower).substr(lower.size() - host.size()) == host);
    });
}

// The first part of a reversed name of code ("net.minecraft.server").
bool codeRoot(std::string_view label) {
    static constexpr std::string_view kRoots[] = {"com", "net", "org", "io", "java", "javax", "jdk", "sun", "cpw",
                                                  "de", "ru", "me", "dev", "gg", "mezz", "vazkii", "team", "top"};
    return std::find(std::begin(kRoots), std::end(kRoots), label) != std::end(kRoots);
}

// A replacement of [begin, end) by a placeholder.
struct Mask {
    std::size_t begin, end;
    std::string_view with;
};

std::string applyMasks(std::string_view text, std::vector<Mask> masks) {
    std::sort(masks.begin(), masks.end(), [](const Mask& a, const Mask& b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (const Mask& m : masks) {
        if (m.begin < at) continue;
        out.append(text.substr(at, m.begin - at));
        out += m.with;
        at = m.end;
    }
    out.append(text.substr(at));
    return out;
}

bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Whether [b, e) stands where an address stands: before a port, in a URL,
// after a key naming an address ("ip=", "server-ip=", "\"host\": \"", "IP "),
// after "Connecting to" or in Java's "UnknownHostException: x"; a number
// address also after the "/" of Java's "host/1.2.3.4" (not a path's).
bool addressPosition(std::string_view text, std::size_t b, std::size_t e, bool number) {
    if (e + 1 < text.size() && text[e] == ':' && digit(text[e + 1])) return true;
    if (number && b > 0 && text[b - 1] == '/') {
        std::size_t w = b - 1;
        while (w > 0 && !std::isspace(static_cast<unsigned char>(text[w - 1])) &&
               std::string_view("([,=\"'").find(text[w - 1]) == std::string_view::npos)
            --w;
        if (text.substr(w, b - 1 - w).find_first_of("/\\:") == std::string_view::npos) return true;
    }
    static const RE2 kBefore(
        R"((?i)(?:://(?:[^\s/@]*@)?|(?:^|[^a-z0-9_])(?:ip|address|addr|host|hostname|server|remote|peer|proxy)(?:["']?\s*[=:]\s*["']?|\s+)|(?:^|[^a-z0-9_])connect(?:ing|ed|ion)?\s+(?:to|from)\s+|UnknownHostException:\s*)$)");
    return RE2::PartialMatch(before(text, b), kBefore);
}

// Dotted quads of numbers up to 255, not part of a longer dotted number,
// where an address stands: elsewhere four numbers are a version
// ("mobmod{2.1.0.12}", a mod table's "|3.0.1.4").
void ipv4Values(std::string_view text, std::vector<Mask>& out) {
    const std::size_t n = text.size();
    for (std::size_t b = 0; b < n; ++b) {
        if (!digit(text[b])) continue;
        if (b > 0 && (alnum(text[b - 1]) || text[b - 1] == '.' || text[b - 1] == '_' || text[b - 1] == '-')) continue;
        std::size_t i = b;
        int parts = 0;
        bool ok = true;
        while (parts < 4 && ok) {
            std::size_t d = i;
            int value = 0;
            while (d < n && d - i < 4 && digit(text[d])) value = value * 10 + (text[d++] - '0');
            ok = d > i && d - i <= 3 && value <= 255;
            i = d;
            if (ok && ++parts < 4) {
                ok = i < n && text[i] == '.';
                ++i;
            }
        }
        if (!ok || parts != 4) continue;
        const bool longer = i < n && (alnum(text[i]) || text[i] == '_' || (text[i] == '.' && i + 1 < n && alnum(text[i + 1])));
        if (!longer && addressPosition(text, b, i, true)) out.push_back({b, i, "<ip>"});
        b = i;
    }
}

// Colon-separated hex groups: eight, or fewer around one "::".
void ipv6Values(std::string_view text, std::vector<Mask>& out) {
    const std::size_t n = text.size();
    auto runChar = [](char c) { return hex(c) || c == ':'; };
    for (std::size_t b = 0; b < n;) {
        if (!runChar(text[b]) ||
            (b > 0 && (runChar(text[b - 1]) || alnum(text[b - 1]) || text[b - 1] == '.' || text[b - 1] == '_'))) {
            ++b;
            continue;
        }
        std::size_t e = b;
        while (e < n && runChar(text[e])) ++e;
        const std::string_view run = text.substr(b, e - b);
        b = e;
        if (e < n && (alnum(text[e]) || text[e] == '_' || text[e] == '.')) continue;
        const std::size_t doubled = run.find("::");
        if (doubled != std::string_view::npos && run.find("::", doubled + 1) != std::string_view::npos) continue;
        if (run.find(":::") != std::string_view::npos) continue;
        int groups = 0;
        bool ok = true;
        for (const std::string& g : util::split(run, ':', false)) {
            if (g.empty()) continue;
            ok = ok && g.size() <= 4;
            ++groups;
        }
        const bool colons = std::count(run.begin(), run.end(), ':') >= 2;
        if (ok && colons && groups >= 1 && (doubled != std::string_view::npos ? groups <= 7 : groups == 8))
            out.push_back({e - run.size(), e, "<ip>"});
    }
}

// Dotted names ending in a top-level domain, in any case: "mc.example.net",
// "PLAY.SERVER.RU", "play.example.LOCAL" where a host stands. Not a reversed
// name of code ("net.minecraft.server"), a class's constant ("Locale.US") or
// a public host of the game's world (publicHost).
void hostValues(std::string_view text, std::vector<Mask>& out) {
    const std::size_t n = text.size();
    for (std::size_t b = 0; b < n;) {
        if (!hostChar(text[b]) || (b > 0 && (hostChar(text[b - 1]) || text[b - 1] == '.' || text[b - 1] == '_'))) {
            ++b;
            continue;
        }
        std::size_t e = b;
        while (e < n && (hostChar(text[e]) || (text[e] == '.' && e + 1 < n && hostChar(text[e + 1])))) ++e;
        const std::string_view name = text.substr(b, e - b);
        b = e;
        if (e < n && text[e] == '_') continue;
        const std::vector<std::string> labels = util::split(name, '.', false);
        if (labels.size() < 2) continue;
        const Domain domain = topLevelDomain(labels.back());
        if (domain == Domain::None) continue;
        if (labels.size() >= 3 && codeRoot(labels.front())) continue;
        // "java.io", "sun.net"
        if (labels.size() == 2 && (labels.front() == "java" || labels.front() == "javax" || labels.front() == "jdk" ||
                                   labels.front() == "sun"))
            continue;
        const std::string& first = labels.front();
        const bool constant = labels.size() == 2 && first.size() > 1 && std::isupper(static_cast<unsigned char>(first[0])) &&
                              std::islower(static_cast<unsigned char>(first[1])) &&
                              std::none_of(labels.back().begin(), labels.back().end(),
                                           [](char c) { return std::islower(static_cast<unsigned char>(c)) != 0; });
        if (constant || publicHost(name)) continue;
        const std::size_t begin = e - name.size();
        if (domain == Domain::WhereAHostStands && !addressPosition(text, begin, e, false) &&
            text.substr(e, 5) != "/<ip>" && !(e + 1 < n && text[e] == '/' && digit(text[e + 1])))
            continue;
        out.push_back({begin, e, "<host>"});
    }
}

// What may start the name after a path's "/".
bool pathNameChar(char c) {
    return alnum(c) || c == '.' || c == '_' || c == '-' || c == '~' || static_cast<unsigned char>(c) >= 0x80;
}

// Absolute paths ("/srv/games/x.jar", "C:\Games\x.jar"): the folders before
// the last part as "<path>".
void pathValues(std::string_view text, std::vector<Mask>& out) {
    const std::size_t n = text.size();
    for (std::size_t b = 0; b < n; ++b) {
        const bool unixStart = text[b] == '/' && b + 1 < n && pathNameChar(text[b + 1]);
        const bool driveStart =
            b + 2 < n && std::isalpha(static_cast<unsigned char>(text[b])) && text[b + 1] == ':' && text[b + 2] == '\\';
        if (!unixStart && !driveStart) continue;
        if (b > 0 && (driveStart ? alnum(text[b - 1]) || text[b - 1] == ':'
                                 : !(std::isspace(static_cast<unsigned char>(text[b - 1])) ||
                                     std::string_view("\"'(=:,[").find(text[b - 1]) != std::string_view::npos)))
            continue;
        std::size_t e = b;
        while (e < n) {
            if (text[e] == '<') {
                // a mask put in already ("/tmp/hsperfdata_<user>/1") stays part of the path
                std::size_t m = e + 1;
                while (m < n && std::islower(static_cast<unsigned char>(text[m]))) ++m;
                if (m < n && m > e + 1 && text[m] == '>') {
                    e = m + 1;
                    continue;
                }
            }
            if (pathStop(text[e])) break;
            ++e;
        }
        const std::size_t last = text.substr(b, e - b).find_last_of("/\\");
        if (last != std::string_view::npos && last > 0) out.push_back({b, b + last, "<path>"});
        b = e;
    }
}

} // namespace

std::string redactPlaces(std::string_view text) {
    std::vector<Mask> masks;
    ipv4Values(text, masks);
    ipv6Values(text, masks);
    std::string out = applyMasks(text, std::move(masks));
    masks = {};
    hostValues(out, masks);
    out = applyMasks(out, std::move(masks));
    masks = {};
    pathValues(out, masks);
    return applyMasks(out, std::move(masks));
}

std::string redactKnown(std::string text, const std::vector<std::string>& secrets) {
    static constexpr std::size_t kLong = 8;
    for (const std::string& s : secrets) {
        if (s.empty()) continue;
        if (s.size() >= kLong) {
            text = util::replaceAll(std::move(text), s, std::string(kMask));
            continue;
        }
        std::string out;
        std::size_t from = 0;
        for (std::size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) {
            const std::size_t end = at + s.size();
            if ((at > 0 && alnum(text[at - 1])) || (end < text.size() && alnum(text[end]))) continue;
            out.append(text, from, at - from);
            out += kMask;
            from = end;
            at = end - 1;
        }
        out.append(text, from);
        text = std::move(out);
    }
    return text;
}

std::string redactSecrets(std::string text, std::initializer_list<std::string_view> secrets) {
    for (std::string_view s : secrets)
        if (!s.empty()) text = util::replaceAll(std::move(text), s, "***");
    return text;
}

std::string redactSecretShapes(std::string_view text) {
    std::vector<Span> spans;
    namedValues(text, spans);
    bearerValues(text, spans);
    shapedValues(text, spans);
    uuidValues(text, spans);
    urlUserValues(text, spans);
    mailValues(text, spans);
    refreshValues(text, spans);
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (const Span& s : spans) {
        if (s.end <= at) continue;  // inside one already masked
        // one that overlaps the last grows its mask
        if (s.begin >= at) {
            out.append(text.substr(at, s.begin - at));
            out += kMask;
        }
        at = s.end;
    }
    out.append(text.substr(at));
    return out;
}

std::string redactIdentity(std::string text, const std::vector<std::string>& homes,
                           const std::vector<std::string>& names) {
    // longest first: "/home/me/games" before "/home/me"
    std::vector<std::string> ordered;
    for (const std::string& h : homes) {
        std::string home = h;
        while (home.size() > 1 && home.back() == '/') home.pop_back();
        if (home.size() > 1) ordered.push_back(home);
    }
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const std::string& home : ordered) {
        std::string out;
        std::size_t from = 0;
        for (std::size_t at = text.find(home); at != std::string::npos; at = text.find(home, from)) {
            const std::size_t end = at + home.size();
            // "/home/me" in "/home/me2" is not the home folder
            if (end < text.size() && (wordChar(text[end]) || text[end] == '-' || text[end] == '.')) {
                out.append(text, from, end - from);
                from = end;
                continue;
            }
            out.append(text, from, at - from);
            out += "<home>";
            from = end;
        }
        out.append(text, from);
        text = std::move(out);
    }
    text = maskAfter(std::move(text), "/home/", "/\\\"'");
    text = maskAfter(std::move(text), "/Users/", "/\\\"'");
    text = maskAfter(std::move(text), ":\\Users\\", "/\\\"'");
    text = maskAfter(std::move(text), "Setting user: ", "");
    for (const std::string& name : names) {
        if (name.size() < 3) continue;
        std::string out;
        std::size_t from = 0;
        for (std::size_t at = 0; at + name.size() <= text.size(); ++at) {
            if (!startsWithIgnoreCase(text, at, name)) continue;
            const std::size_t end = at + name.size();
            if ((at > 0 && identChar(text[at - 1])) || (end < text.size() && identChar(text[end]))) continue;
            // a part of a dotted name ("entity.player.Player"); a file name's is seen to below
            if ((at > 1 && text[at - 1] == '.' && identChar(text[at - 2])) ||
                (end + 1 < text.size() && text[end] == '.' && identChar(text[end + 1])))
                continue;
            // a placeholder of our own, for a user named "user" or "home"
            if (at > 0 && text[at - 1] == '<' && end < text.size() && text[end] == '>' &&
                (text.compare(at, end - at, "user") == 0 || text.compare(at, end - at, "home") == 0))
                continue;
            out.append(text, from, at - from);
            out += kUser;
            from = end;
            at = end - 1;
        }
        out.append(text, from);
        text = std::move(out);
        text = maskInPaths(text, name);
    }
    return text;
}

std::string safeJsonError(const nlohmann::json::exception& e) {
    std::string text = e.what();
    if (auto cut = text.find("; last read:"); cut != std::string::npos) text.erase(cut);
    return text;
}

std::runtime_error unexpectedAnswer(const nlohmann::json::exception& e) {
    log::warn("auth", "Unexpected answer: {}", safeJsonError(e));
    return std::runtime_error("Сервер входа ответил в неожиданном формате");
}

} // namespace mc::auth
