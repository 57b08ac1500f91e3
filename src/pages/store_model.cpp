/*
 * Holds the decisions and text processing behind a store view, free of drawing code. Filter state,
 * kept mostly as list positions, becomes a search query through buildQuery, where positions out of
 * range fall back to defaults. Project descriptions pass through bodyText, which reduces HTML or
 * Markdown to plain text, and then descriptionLines, which sorts that text into headings, bullets,
 * rules and gaps for display. Other functions compute layout sizes, choose the list footer and
 * derive the install state of a project for a target instance.
 */
#include "pages/store_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/base/text.h"
#include "install/mod_loaders.h"
#include "store/categories.h"

namespace mc::pages::store {

using mc::store::Kind;
using mc::store::ProjectVersion;

const std::vector<std::string>& kindLabels() {
    static const std::vector<std::string> v = {"Моды", "Сборки", "Ресурспаки", "Шейдеры"};
    return v;
}
// Pairs with sortLabels by position, so both lists must change together. The first entry is also
// the fallback in buildQuery.
const std::vector<std::string>& sortIds() {
    static const std::vector<std::string> v = {"relevance", "downloads", "follows", "updated", "newest"};
    return v;
}
const std::vector<std::string>& sortLabels() {
    static const std::vector<std::string> v = {"По релевантности", "По загрузкам", "По популярности",
                                               "Недавно обновлённые", "Новые"};
    return v;
}
// Pairs with loaderLabels by position. The empty id at 0 means no loader restriction, which is why
// resetting loaderIndex to 0 clears the filter.
const std::vector<std::string>& loaderIds() {
    static const std::vector<std::string> v = {"", "fabric", "forge", "neoforge", "quilt"};
    return v;
}
const std::vector<std::string>& loaderLabels() {
    static const std::vector<std::string> v = {"Любой загрузчик", "Fabric", "Forge", "NeoForge", "Quilt"};
    return v;
}
// Pairs with sourceLabels by position.
const std::vector<std::string>& sourceIds() {
    static const std::vector<std::string> v = {"both", "modrinth", "curseforge"};
    return v;
}
const std::vector<std::string>& sourceLabels() {
    static const std::vector<std::string> v = {"Modrinth + CurseForge", "Только Modrinth", "Только CurseForge"};
    return v;
}

// The range is checked before the cast, so any number outside 1 to 3 is treated as mods.
Kind kindOf(int kind) { return kind >= 1 && kind <= 3 ? static_cast<Kind>(kind) : Kind::Mods; }

bool usesLoader(int kind) { return kindOf(kind) == Kind::Mods || kindOf(kind) == Kind::Modpacks; }

// An empty loader type gives 0, the entry for any loader; a type not listed, such as "vanilla",
// gives -1.
int loaderPosition(const std::string& loaderType) {
    const auto& ids = loaderIds();
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (ids[i] == loaderType) return static_cast<int>(i);
    return -1;
}

namespace {

template <class T>
const T* entry(const std::vector<T>& v, int i) {
    // The pointer leads into v, so v must outlive its use. The sign is tested first, because a
    // negative index would turn into a huge size_t.
    return i >= 0 && static_cast<std::size_t>(i) < v.size() ? &v[static_cast<std::size_t>(i)] : nullptr;
}

} // namespace

mc::store::SearchQuery buildQuery(const Filters& f, const std::string& preferred) {
    mc::store::SearchQuery q;
    q.text = f.query;
    q.kind = kindOf(f.kind);
    q.gameVersion = f.gameVersion;
    const std::string* loader = entry(loaderIds(), f.loaderIndex);
    // A loader chosen earlier stays in the filters but is left out of the query for kinds that do
    // not use one.
    q.loader = usesLoader(f.kind) && loader ? *loader : std::string();
    // Kept in a named local because cat points into it. The list depends on the kind, so the same
    // categoryIndex can mean another category after a kind change.
    const auto cats = mc::store::categories(q.kind);
    const auto* cat = entry(cats, f.categoryIndex);
    q.category = cat ? cat->first : std::string();
    const std::string* sort = entry(sortIds(), f.sortIndex);
    q.sort = sort ? *sort : sortIds().front();
    q.source = f.source;
    q.preferred = preferred;
    q.limit = 24;
    q.offset = 0;
    return q;
}

bool takeKind(Filters& f, int requestedKind) {
    // The same kind leaves category and sort alone. A different one resets both, since a category
    // position belongs to the list of the old kind; text, game version and loader are kept.
    if (requestedKind == f.kind) return false;
    f.kind = requestedKind;
    f.categoryIndex = 0;
    f.sortIndex = 0;
    return true;
}

void takeTargetFilters(Filters& f, const Instance& target, bool fromPicker) {
    f.gameVersion = target.mcVersion;
    const int pos = loaderPosition(target.loaderType);
    // A listed loader is always taken over. For an unlisted one, such as "vanilla", the current
    // choice survives when the target came from the picker, and otherwise falls back to any
    // loader.
    if (pos >= 0) f.loaderIndex = pos;
    else if (!fromPicker) f.loaderIndex = 0;
}

std::string titleKey(const std::string& title) { return util::toLower(util::trim(title)); }

std::string installedKey(const std::optional<Instance>& target, int kind) {
    const Kind k = kindOf(kind);
    // Empty means there is nothing to look up. Otherwise the key holds everything listed below, so
    // a changed game version or loader of the same instance yields a new key.
    if (k == Kind::Modpacks || !target) return {};
    return target->id + "|" + std::to_string(static_cast<int>(k)) + "|" + target->mcVersion + "|" + target->loaderType;
}

// barState looks up exactly this form, so entries of its justInstalled set must be built here.
std::string justInstalledKey(const std::string& projectId, const std::string& instanceId) {
    return projectId + "|" + instanceId;
}

Grid grid(float width, float scale) {
    Grid g;
    // At least one column, which also keeps the division below valid. The gaps are not counted
    // when choosing: at scale 1 a width of 900 gives 2 columns of (900 - 12) / 2 = 444, and 840
    // still gives 2, of 414 each.
    g.columns = std::max(1, static_cast<int>(std::floor(width / (420.0f * scale))));
    g.cardWidth = (width - static_cast<float>(g.columns - 1) * 12.0f * scale) / static_cast<float>(g.columns);
    return g;
}

ProjectHeader projectHeader(float contentWidth, float scale) {
    // icon and its gap; the bar with its gap to the close button; gaps between
    const float icon = (kProjectIcon + 16) * scale;
    const float bar = (kProjectBar + 14) * scale, close = kProjectClose * scale, gap = 16 * scale;
    ProjectHeader h;
    h.textWidth = contentWidth - icon - bar - close - gap;
    // Below 180 units for the text the bar leaves the row and its width goes to the text, which
    // never drops under 1 pixel.
    if (h.textWidth >= 180 * scale) return h;
    h.barBeside = false;
    h.textWidth = std::max(contentWidth - icon - close - gap, 1.0f);
    return h;
}

Footer footer(const FooterFacts& f) {
    // The order of the tests matters. Loading hides every other state, and a failure is tested
    // before f.more, so a failed load waits for a retry instead of being repeated by auto-scroll.
    if (f.loading) return Footer::Spinner;
    if (!f.hasHits) return Footer::None;  // the empty and failed states say it above
    if (f.failed) return Footer::Retry;
    if (!f.more) return Footer::None;
    return f.autoScroll && f.scrolledToEnd ? Footer::Load : Footer::More;
}

bool scrolledToEnd(float scrollY, float previousScrollY, float scrollMaxY, float zone) {
    // Needs a list that can scroll, a downward move of over half a pixel since the previous
    // position, and a place within zone of the end. With a maximum of 1000 and a zone of 200,
    // going from 790 to 805 counts; resting at 805 does not.
    return scrollMaxY > 0 && scrollY > previousScrollY + 0.5f && scrollY >= scrollMaxY - zone;
}

std::string updateBadgeTooltip(const std::string& gameVersion, const mods::LocalFile& local) {
    // A file without a known version is named by its file name.
    const std::string mine = local.version.empty() ? local.fileName : local.version;
    return "Для " + gameVersion + " вышла версия " + local.latestVersion + " (у вас " + mine +
           ").\nОткройте мод, чтобы обновить.";
}

// ---------------------------------------------------------------- descriptions
//
// Hand-written scanners that give what the usual tag and link patterns give:
// library regular expressions recurse once per character they repeat over, so
// an unclosed "<" or "[" before a long text would overflow the stack.

namespace {

// Only ASCII blanks count, so no byte of a multi-byte UTF-8 character matches and trimming cannot
// cut one in half.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Position of the first c at or after from, npos when none.
std::size_t findFrom(const std::string& s, char c, std::size_t from) { return from <= s.size() ? s.find(c, from) : std::string::npos; }

// A pass over s: at every position match(s, i, out) may consume a span
// (returning its end) and append its replacement; other characters are copied.
template <class Match>
std::string pass(const std::string& s, Match match) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        // A match must return an end beyond i, or the loop would not advance. It may append to out
        // only when it consumes, because on npos the character itself is copied as well.
        // Replacements are not scanned again within the same pass.
        const std::size_t end = match(s, i, out);
        if (end != std::string::npos) {
            i = end;
        } else {
            out.push_back(s[i]);
            ++i;
        }
    }
    return out;
}

// "<" + at least one character up to the first ">".
std::size_t anyTag(const std::string& s, std::size_t i) {
    if (s[i] != '<') return std::string::npos;
    const std::size_t close = findFrom(s, '>', i + 1);
    // An unclosed "<" and the empty "<>" are kept as text.
    if (close == std::string::npos || close == i + 1) return std::string::npos;
    return close + 1;
}

std::size_t skipBlanks(const std::string& s, std::size_t i) {
    while (i < s.size() && isBlank(s[i])) ++i;
    return i;
}

// The word at i, ASCII case ignored; the position after it or npos.
std::size_t word(const std::string& s, std::size_t i, const char* w) {
    // w must be lower-case, as only the characters of s are folded. There is no check for a word
    // boundary: callers test what follows.
    const std::size_t n = std::strlen(w);
    if (i + n > s.size()) return std::string::npos;
    for (std::size_t k = 0; k < n; ++k)
        if (lowerAscii(s[i + k]) != w[k]) return std::string::npos;
    return i + n;
}

std::string collapseBlankLines(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    std::size_t run = 0;
    for (char c : s) {
        if (c == '\n') {
            ++run;
            continue;
        }
        // Newlines are held back until the next other character. One or two are kept and three or
        // more become two, so "a", four newlines and "b" end up with one empty line between the
        // letters.
        out.append(run >= 3 ? 2 : run, '\n');
        run = 0;
        out.push_back(c);
    }
    // A run at the very end has no following character to flush it, so it is written here by the
    // same rule.
    out.append(run >= 3 ? 2 : run, '\n');
    return out;
}

std::string trimBlanks(const std::string& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && isBlank(s[a])) ++a;
    while (b > a && isBlank(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// "[text](address)": the end of the whole and the text's span.
std::size_t bracketLink(const std::string& s, std::size_t open, bool allowEmpty, std::size_t& textEnd) {
    // The text ends at the first "]" and the address at the first ")", so nested brackets are not
    // followed. textEnd is set only on success. For "[ab](c)" with open = 0, textEnd becomes 3 and
    // the result is 7.
    const std::size_t close = findFrom(s, ']', open + 1);
    if (close == std::string::npos || (!allowEmpty && close == open + 1)) return std::string::npos;
    if (close + 1 >= s.size() || s[close + 1] != '(') return std::string::npos;
    const std::size_t paren = findFrom(s, ')', close + 2);
    if (paren == std::string::npos) return std::string::npos;
    textEnd = close;
    return paren + 1;
}

} // namespace

std::string markdownToText(const std::string& text) {
    // images vanish
    std::string s = pass(text, [](const std::string& t, std::size_t i, std::string&) {
        // Runs before the link pass, which would otherwise take the bracketed part of an image as
        // a link and leave "!" and its text.
        if (t[i] != '!' || i + 1 >= t.size() || t[i + 1] != '[') return std::string::npos;
        std::size_t textEnd = 0;
        return bracketLink(t, i + 1, true, textEnd);
    });
    // links keep their text
    s = pass(s, [](const std::string& t, std::size_t i, std::string& out) {
        if (t[i] != '[') return std::string::npos;
        std::size_t textEnd = 0;
        const std::size_t end = bracketLink(t, i, false, textEnd);
        if (end != std::string::npos) out.append(t, i + 1, textEnd - i - 1);
        return end;
    });
    s = pass(s, [](const std::string& t, std::size_t i, std::string&) { return anyTag(t, i); });
    // Only doubled marks go. Single ones stay, so a line starting with "* " still reaches
    // descriptionLines as a bullet.
    s = util::replaceAll(std::move(s), "**", "");
    s = util::replaceAll(std::move(s), "__", "");
    return collapseBlankLines(s);
}

std::string htmlToText(const std::string& text) {
    // <br>, <br/>, < br / >
    std::string s = pass(text, [](const std::string& t, std::size_t i, std::string& out) {
        // The specific passes come before anyTag, which erases whatever tags remain without
        // leaving a line break or marker.
        if (t[i] != '<') return std::string::npos;
        std::size_t p = word(t, skipBlanks(t, i + 1), "br");
        if (p == std::string::npos) return std::string::npos;
        p = skipBlanks(t, p);
        if (p < t.size() && t[p] == '/') ++p;
        if (p >= t.size() || t[p] != '>') return std::string::npos;
        out.push_back('\n');
        return p + 1;
    });
    // closing block tags end a line
    s = pass(s, [](const std::string& t, std::size_t i, std::string& out) {
        if (t[i] != '<' || i + 1 >= t.size() || t[i + 1] != '/') return std::string::npos;
        const std::size_t start = skipBlanks(t, i + 2);
        for (const char* name : {"p", "div", "h", "li", "tr"}) {
            std::size_t p = word(t, start, name);
            if (p == std::string::npos) continue;
            if (std::strcmp(name, "h") == 0) {
                // The "h" entry needs a digit from 1 to 6 after it, so "</h2>" ends a line and
                // "</html>" does not.
                if (p >= t.size() || t[p] < '1' || t[p] > '6') continue;
                ++p;
            }
            p = skipBlanks(t, p);
            // Requiring ">" here makes up for word() matching prefixes: "</pre>" matches "p" but
            // goes on with "r", so the next name is tried.
            if (p < t.size() && t[p] == '>') {
                out.push_back('\n');
                return p + 1;
            }
        }
        return std::string::npos;
    });
    // list items and headings open with a marker
    auto opening = [](const char* name, bool digit, const char* replacement) {
        return [name, digit, replacement](const std::string& t, std::size_t i, std::string& out) {
            if (t[i] != '<') return std::string::npos;
            std::size_t p = word(t, skipBlanks(t, i + 1), name);
            if (p == std::string::npos) return std::string::npos;
            if (digit) {
                if (p >= t.size() || t[p] < '1' || t[p] > '6') return std::string::npos;
                ++p;
            }
            // Everything up to the first ">" belongs to the tag, so attributes disappear with it.
            const std::size_t close = findFrom(t, '>', p);
            if (close == std::string::npos) return std::string::npos;
            out += replacement;
            return close + 1;
        };
    };
    s = pass(s, opening("li", false, "• "));
    // The newline puts the heading on its own line, and descriptionLines reads the marker as level
    // 2 whatever the digit was.
    s = pass(s, opening("h", true, "\n## "));
    // Must run before the entities are decoded: "&lt;b&gt;" is text that should show as "<b>", and
    // this pass would remove it if it were already decoded.
    s = pass(s, [](const std::string& t, std::size_t i, std::string&) { return anyTag(t, i); });
    // "&amp;" last: "&amp;lt;" is the text "&lt;", not "<"
    for (const auto& [from, to] : {std::pair<const char*, const char*>{"&nbsp;", " "},
                                   {"&lt;", "<"},
                                   {"&gt;", ">"},
                                   {"&quot;", "\""},
                                   {"&#39;", "'"},
                                   {"&amp;", "&"}})
        s = util::replaceAll(std::move(s), from, to);
    return trimBlanks(collapseBlankLines(s));
}

std::string bodyText(const std::string& body, bool isHtml) { return isHtml ? htmlToText(body) : markdownToText(body); }

std::vector<DescriptionLine> descriptionLines(const std::string& text) {
    std::vector<DescriptionLine> lines;
    std::size_t start = 0;
    while (true) {
        // Each pass handles one line, the last one ending at npos. Empty text therefore gives a
        // single Gap, and a final newline adds one too.
        const std::size_t nl = text.find('\n', start);
        const std::string line = trimBlanks(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        DescriptionLine d;
        if (line.empty()) {
            d.kind = DescriptionLine::Gap;
        } else if (line[0] == '#') {
            std::size_t n = 0;
            while (n < line.size() && line[n] == '#') ++n;
            d.kind = DescriptionLine::Heading;
            // The level is the number of leading "#" and no space is required after them: "###
            // Title" gives level 3 with the text "Title".
            d.level = static_cast<int>(n);
            d.text = trimBlanks(line.substr(n));
        } else if (util::startsWith(line, "- ") || util::startsWith(line, "* ")) {
            d.kind = DescriptionLine::Bullet;
            d.text = line.substr(2);
        } else if (util::startsWith(line, "• ")) {
            d.kind = DescriptionLine::Bullet;
            // strlen counts bytes, and this bullet takes several in UTF-8, so the fixed 2 used
            // above would cut it apart.
            d.text = line.substr(std::strlen("• "));
        } else if (line == "---" || line == "***") {
            d.kind = DescriptionLine::Rule;
        } else {
            d.text = line;
        }
        lines.push_back(std::move(d));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

// Level 3 and deeper share the smallest size.
float headingSize(int level) { return level <= 1 ? 21.0f : level == 2 ? 18.0f : 16.0f; }

// ---------------------------------------------------------------- versions

std::string versionTitle(const ProjectVersion& v) { return v.name.empty() ? v.versionNumber : v.name; }

std::string versionMeta(const ProjectVersion& v) {
    std::vector<std::string> games(v.gameVersions.begin(),
                                   v.gameVersions.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(6, v.gameVersions.size())));
    // Eight game versions show as the first six and an ellipsis; exactly six show without one.
    if (v.gameVersions.size() > 6) games.emplace_back("…");
    std::string out = util::join(games, ", ");
    if (!v.loaders.empty()) out += "  •  " + util::join(v.loaders, ", ");
    // The first ten characters of an ISO timestamp are its date: "2024-05-01T10:00:00Z" gives
    // "2024-05-01". A shorter value is used whole.
    out += "  •  " + v.datePublished.substr(0, std::min<std::size_t>(10, v.datePublished.size()));
    return out;
}

std::string versionChip(const ProjectVersion& v) {
    if (v.versionType == "release") return {};
    // Any type other than release and beta, an empty one included, is shown as alpha.
    return v.versionType == "beta" ? "beta" : "alpha";
}

const ProjectVersion* chooseVersion(const std::vector<ProjectVersion>& list) {
    // The list order decides: the first release wins even if a beta stands before it, and without
    // a release the first entry is taken. The pointer leads into list, which must outlive it; an
    // empty list gives null.
    for (const auto& v : list)
        if (v.versionType == "release") return &v;
    return list.empty() ? nullptr : &list.front();
}

// ---------------------------------------------------------------- install bar

BarState barState(int kind, const std::optional<Instance>& target, const std::string& projectId,
                  const std::optional<mods::LocalFile>& local, const std::set<std::string>& justInstalled) {
    BarState b;
    // Modpacks and a missing target keep the default state, even if a local file was passed in.
    if (kindOf(kind) == Kind::Modpacks || !target) return b;
    b.local = local;
    // Either the local file or an entry for this project and instance is enough. An update, in
    // contrast, needs the local file, as only that carries hasUpdate.
    b.installed = local.has_value() || justInstalled.count(justInstalledKey(projectId, target->id)) > 0;
    b.update = local && local->hasUpdate;
    return b;
}

std::string targetLine(const std::optional<Instance>& target) {
    // The empty result tells the caller that there is no target to name.
    if (!target) return {};
    return "в «" + target->name + "» · " + target->mcVersion + " " +
           loaderDisplayName(parseLoaderType(target->loaderType));
}

std::string noVersionToast(const std::string& title, const Instance& target) {
    return "У «" + title + "» нет версии для " + target.mcVersion + " " +
           loaderDisplayName(parseLoaderType(target.loaderType)) + ". Смотрите вкладку «Версии».";
}

// An empty loader type counts as no loader, just like "vanilla"; the comparison is case-sensitive.
bool acceptsMods(const Instance& target) { return !target.loaderType.empty() && target.loaderType != "vanilla"; }

} // namespace mc::pages::store
