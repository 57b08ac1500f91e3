/*
 * Turns one content archive into a filled record: digests first, then the metadata of its
 * descriptor. readArchiveMeta drives it on a single open file, which hashOpened reads twice before
 * the zip reader takes it over. Descriptors are tried in a fixed order (Fabric, Quilt, NeoForge,
 * Forge, mcmod.info), and a failed Fabric or Quilt attempt hands on to the next. TOML goes through
 * the library first; text it refuses goes to the line scanner behind tomlValue. Callers share the
 * cache and its changed flag, both written under the mutex.
 */
#include "mods/archive_meta.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <toml++/toml.h>

#include "core/archive/zip.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/base/user_message.h"
#include "core/files/files.h"
#include "core/files/hash.h"

namespace mc::mods {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Read size of both hashing passes, 262144 bytes. A read may come back shorter, at any length:
// Murmur2 carries the bytes that fill no word over to the next piece.
constexpr std::size_t kChunk = 256 << 10;

// Tab, line feed, carriage return and space. hasSkippedByte tests the same four values, so the two
// must change together: otherwise a block taken whole could hold a byte that the byte-by-byte path
// drops.
bool isFingerprintSkipped(unsigned char c) { return c == 9 || c == 10 || c == 13 || c == 32; }

// Whether any of the 8 bytes of x is one the fingerprint skips (SWAR test).
inline bool hasSkippedByte(std::uint64_t x) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    // XOR with a repeated byte turns equal bytes into zero; hasZero then finds a byte whose high
    // bit was clear and gets set by taking 1. For 0x00: 0xFF & 0xFF & 0x80 = 0x80. For 0x41: 0x40
    // & 0xBE & 0x80 = 0.
    auto hasZero = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
    return hasZero(x ^ (ones * 9)) || hasZero(x ^ (ones * 10)) || hasZero(x ^ (ones * 13)) || hasZero(x ^ (ones * 32));
}

// memcpy because p may be unaligned. Byte order does not matter: the test treats the bytes alike,
// and feed copies the value back out the same way.
inline std::uint64_t load64(const unsigned char* p) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    return x;
}

// Bytes of d[0..n) the fingerprint keeps.
std::size_t keptBytes(const unsigned char* d, std::size_t n) {
    std::size_t kept = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
        if (!hasSkippedByte(load64(d + i))) {
            kept += 8;
            continue;
        }
        for (std::size_t j = i; j < i + 8; ++j) kept += !isFingerprintSkipped(d[j]);
    }
    for (; i < n; ++i) kept += !isFingerprintSkipped(d[i]);
    return kept;
}

// MurmurHash2 (seed 1) fed in pieces; the filtered length must be known first.
class Murmur2 {
public:
    // The total length goes into the starting state, so it must equal the number of bytes all feed
    // calls together keep.
    explicit Murmur2(std::uint32_t length) : h(1u ^ length) {}
    // Takes the kept bytes of a chunk; whole 4-byte words are mixed at once.
    void feed(const unsigned char* d, std::size_t n) {
        if (packed.size() < n + 8) packed.resize(n + 8);
        // Example: chunks that keep 6 and then 5 bytes. The first mixes one word and carries 2;
        // the second starts at len = 2, reaches 7, mixes one word and carries 3, which finish
        // takes in. So the cuts between reads do not change the hash.
        std::size_t len = carry, i = 0;
        for (; i + 8 <= n; i += 8) {
            const std::uint64_t x = load64(d + i);
            if (!hasSkippedByte(x)) {
                std::memcpy(packed.data() + len, &x, 8);
                len += 8;
                continue;
            }
            // The byte is stored either way, but len moves on only for a kept one, so the next
            // byte overwrites a skipped one.
            for (std::size_t j = i; j < i + 8; ++j) {
                packed[len] = d[j];
                len += !isFingerprintSkipped(d[j]);
            }
        }
        for (; i < n; ++i) {
            packed[len] = d[i];
            len += !isFingerprintSkipped(d[i]);
        }
        const std::size_t words = len / 4;
        const unsigned char* p = packed.data();
        for (std::size_t w = 0; w < words; ++w, p += 4) {
            std::uint32_t k = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                              std::uint32_t(p[3]) << 24;
            k *= m;
            k ^= k >> 24;
            k *= m;
            h *= m;
            h ^= k;
        }
        carry = len - words * 4;
        // p now stands at the first unmixed byte. The at most 3 left move to the front, where the
        // next feed appends to them or finish reads them.
        for (std::size_t i = 0; i < carry; ++i) packed[i] = p[i];
    }
    // Call once, after the last feed: it changes h in place. The cases fall through, so 3 leftover
    // bytes take three XORs and one multiply; with none left, just the final mixing runs.
    std::uint32_t finish() {
        switch (carry) {
        case 3: h ^= std::uint32_t(packed[2]) << 16; [[fallthrough]];
        case 2: h ^= std::uint32_t(packed[1]) << 8; [[fallthrough]];
        case 1: h ^= packed[0]; h *= m;
        }
        h ^= h >> 13;
        h *= m;
        h ^= h >> 15;
        return h;
    }

private:
    static constexpr std::uint32_t m = 0x5bd1e995;
    std::uint32_t h;
    std::vector<unsigned char> packed;
    std::size_t carry = 0;
};

// Calls f for each chunk from the start; false (errno set) on a read error.
template <class F>
bool readChunks(util::InputFile& in, std::vector<unsigned char>& buf, F&& f) {
    if (!in.rewind()) return false;
    for (;;) {
        const long n = in.read(buf.data(), buf.size());
        if (n < 0) return false;
        if (n == 0) return true;
        f(buf.data(), static_cast<std::size_t>(n));
    }
}

// The first pass feeds SHA-1 and counts the kept bytes; the second feeds Murmur2, which needs that
// count at its start. If either pass fails there is no result, not even the SHA-1 already
// computed.
std::optional<FileHashes> hashOpened(util::InputFile& in, std::error_code* why) {
    std::vector<unsigned char> buf(kChunk);
    hash::Sha1 sha;
    std::uint64_t kept = 0;
    auto failed = [why] {
        // A failed read that left errno at 0 is reported as EIO, since a code of 0 would read as
        // success.
        if (why) *why = std::error_code(errno ? errno : EIO, std::generic_category());
        return std::nullopt;
    };
    const bool ok = readChunks(in, buf, [&](const unsigned char* d, std::size_t n) {
        sha.update(d, n);
        kept += keptBytes(d, n);
    });
    if (!ok) return failed();
    FileHashes out;
    out.sha1 = sha.hexDigest();
    Murmur2 mm(static_cast<std::uint32_t>(kept));
    if (!readChunks(in, buf, [&](const unsigned char* d, std::size_t n) { mm.feed(d, n); })) return failed();
    out.fingerprint = mm.finish();
    return out;
}

// ---- strict member reads of the descriptor attempts: a present member of
// another type ends the attempt

std::string text(const json& obj, const char* key) {
    // An absent key gives an empty string, another type throws: {"version": 1} ends the attempt,
    // while {} just leaves the version empty.
    if (!obj.is_object()) throw std::runtime_error("not an object");
    auto it = obj.find(key);
    if (it == obj.end()) return {};
    if (!it->is_string()) throw std::runtime_error("not a string");
    return it->get<std::string>();
}

json parseDescriptor(const std::string& bytes, bool comments) {
    // Nesting is checked on the raw text, before a tree is built from it. This and a parse error
    // both leave as exceptions, which the three JSON readers catch.
    if (jsonutil::nestsDeeperThan(bytes, jsonutil::kMaxDepth)) throw std::runtime_error("too deep");
    return json::parse(bytes, nullptr, true, comments);
}

// On false, the fields set so far stay in rec: the loader reads "fabric" until a later attempt
// sets another.
bool readFabric(const std::string& bytes, LocalFile& rec) {
    try {
        const json j = parseDescriptor(bytes, true);
        if (!j.is_object()) return false;
        rec.loader = "fabric";
        rec.modId = text(j, "id");
        rec.name = text(j, "name");
        rec.version = text(j, "version");
        rec.desc = text(j, "description");
        // One path, or an object of paths. Keys sort as text, so {"16": "s.png", "128": "b.png"}
        // gives "b.png". An icon of another type is passed over, but an object whose first value
        // is no string ends the attempt.
        if (auto it = j.find("icon"); it != j.end()) {
            if (it->is_string()) {
                rec.icon = it->get<std::string>();
            } else if (it->is_object() && !it->empty()) {
                if (!it->begin()->is_string()) return false;
                rec.icon = it->begin()->get<std::string>();  // members sorted by name: the first one
            }
        }
        std::vector<std::string> names;
        // Takes a string or an object with a name: ["A", {"name": "B"}] becomes "A, B". A lone
        // string outside a list goes through it too, and an object in place of the list has its
        // values read.
        auto take = [&](const json& el) {
            if (el.is_string()) {
                names.push_back(el.get<std::string>());
            } else {
                if (!el.is_object()) throw std::runtime_error("author not an object");
                names.push_back(text(el, "name"));
            }
        };
        if (auto it = j.find("authors"); it != j.end() && !it->is_null()) {
            if (it->is_array() || it->is_object()) {
                for (const auto& el : *it) take(el);
            } else {
                take(*it);
            }
        }
        rec.authors = util::join(names, ", ");
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool readQuilt(const std::string& bytes, LocalFile& rec) {
    try {
        const json j = parseDescriptor(bytes, false);
        if (!j.is_object()) return false;
        auto ql = j.find("quilt_loader");
        // Set before the check below, so a descriptor without its quilt_loader object still marks
        // the file as Quilt unless a later one overrides it.
        rec.loader = "quilt";
        if (ql == j.end() || !ql->is_object()) return false;
        rec.modId = text(*ql, "id");
        rec.version = text(*ql, "version");
        if (auto md = ql->find("metadata"); md != ql->end()) {
            rec.name = text(*md, "name");
            rec.desc = text(*md, "description");
            if (auto icon = md->find("icon"); icon != md->end() && icon->is_string()) rec.icon = icon->get<std::string>();
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A TOML value as text: a string as it is, a number or boolean written out,
// an array of them joined ("a, b"); empty for tables and absent keys.
std::string tomlText(const toml::node* node) {
    if (!node) return {};
    if (const auto* s = node->as_string()) return s->get();
    if (const auto* arr = node->as_array()) {
        // Items go through this same function, so nested arrays flatten, and empty parts drop out:
        // ["a", "", 3] becomes "a, 3".
        std::vector<std::string> parts;
        for (const toml::node& item : *arr)
            if (std::string part = tomlText(&item); !part.empty()) parts.push_back(std::move(part));
        return util::join(parts, ", ");
    }
    if (node->is_table()) return {};
    std::ostringstream out;
    node->visit([&](const auto& value) {
        if constexpr (toml::is_value<decltype(value)>) out << value;
    });
    return out.str();
}

// The first [[mods]] entry as a TOML library reads it, as the loaders do.
// False for text it refuses.
bool readTomlParsed(std::string_view text, LocalFile& rec) {
    toml::table doc;
    try {
        doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
        log::info("mods", "mods.toml of {} is not valid TOML ({}, line {}); reading it line by line", rec.fileName,
                  e.description(), e.source().begin.line);
        return false;
    }
    // Without a usable [[mods]] entry the keys are read from the top level. The logo may stand
    // there even when the entry exists, hence the second look below.
    const toml::table* mod = &doc;
    if (const toml::array* mods = doc["mods"].as_array(); mods && !mods->empty())
        if (const toml::table* first = mods->get_as<toml::table>(0)) mod = first;
    rec.modId = tomlText(mod->get("modId"));
    rec.name = tomlText(mod->get("displayName"));
    rec.version = tomlText(mod->get("version"));
    rec.desc = util::trim(tomlText(mod->get("description")));
    rec.authors = tomlText(mod->get("authors"));
    rec.icon = tomlText(mod->get("logoFile"));
    if (rec.icon.empty()) rec.icon = tomlText(doc.get("logoFile"));
    return true;
}

// Real mods ship slightly broken TOML that the loaders still start: for such
// a file, the keys of the first [[mods]] block line by line.
void readTomlLines(const std::string& textAll, LocalFile& rec) {
    // The block runs from "[[mods]]" to the next line that opens with a bracket, so a modId under
    // a following [[dependencies.x]] is not taken for the mod's own.
    std::string_view section = textAll;
    if (auto p = section.find("[[mods]]"); p != std::string_view::npos) section = section.substr(p);
    std::string_view block = section;
    if (section.size() > 8) {
        if (auto p = section.find("\n[", 8); p != std::string_view::npos) block = section.substr(0, p);
    }
    rec.modId = tomlValue(block, "modId");
    rec.name = tomlValue(block, "displayName");
    rec.version = tomlValue(block, "version");
    rec.desc = tomlValue(block, "description");
    rec.authors = tomlValue(block, "authors");
    rec.icon = tomlValue(block, "logoFile");
    if (rec.icon.empty()) rec.icon = tomlValue(textAll, "logoFile");
}

void readToml(const std::string& entryName, const std::string& textAll, ZipReader& zip, LocalFile& rec) {
    rec.loader = entryName.find("neoforge") != std::string::npos ? "neoforge" : "forge";
    if (!readTomlParsed(textAll, rec)) readTomlLines(textAll, rec);
    // A version such as "${file.jarVersion}" is a placeholder for the number in the manifest. 23
    // is the length of "Implementation-Version:"; without a manifest or that line the placeholder
    // stays.
    if (rec.version.find("${") != std::string::npos) {
        if (auto mf = zip.read("META-INF/MANIFEST.MF", kMaxDescriptorBytes)) {
            for (const auto& line : util::split(*mf, '\n', false)) {
                if (util::startsWith(line, "Implementation-Version:")) rec.version = util::trim(line.substr(23));
            }
        }
    }
}

// The last attempt, so it reports nothing: an exception leaves what was read so far. The mods
// stand in a bare array or under modList, and the first one counts. With neither, mod stays an
// empty object and its fields come out empty.
void readMcmodInfo(const std::string& bytes, LocalFile& rec) {
    try {
        const json j = parseDescriptor(bytes, false);
        json mod = json::object();
        if (j.is_array() && !j.empty()) {
            mod = j[0];
        } else if (j.is_object()) {
            auto list = j.find("modList");
            if (list != j.end() && !list->is_null() && !list->empty()) {
                if (list->is_array() || list->is_object()) mod = *list->begin();
                else mod = *list;
            }
        }
        rec.loader = "forge";
        rec.modId = text(mod, "modid");
        rec.name = text(mod, "name");
        rec.version = text(mod, "version");
        rec.desc = text(mod, "description");
        rec.icon = text(mod, "logoFile");
    } catch (const std::exception&) {
    }
}

json cacheEntry(const LocalFile& rec) {
    return json{{"size", rec.size},     {"mtime", rec.mtime},
                {"sha1", rec.sha1},     {"fp", rec.fp},
                {"modId", rec.modId},   {"name", rec.name},
                {"version", rec.version}, {"desc", cutUtf8(rec.desc, kMaxCachedDescBytes)},
                {"authors", rec.authors}, {"icon", rec.icon},
                {"loader", rec.loader}};
}

} // namespace

std::string cutUtf8(std::string_view s, std::size_t maxBytes) {
    if (s.size() <= maxBytes) return std::string(s);
    // s[cut] is the first byte dropped; while it is a continuation byte (10xxxxxx) the cut moves
    // back. "aé" is 61 C3 A9: at maxBytes 2 the cut moves from A9 to C3 and leaves "a".
    std::size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return std::string(s.substr(0, cut));
}

std::optional<FileHashes> hashFile(const fs::path& p, std::error_code* why) {
    util::InputFile in = util::InputFile::open(p, kMaxArchiveBytes);
    if (!in.ok()) {
        if (why) *why = in.error();
        return std::nullopt;
    }
    return hashOpened(in, why);
}

namespace {

int hexDigit(char h) {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    return -1;
}

// A basic string's body with its escapes read (\" \\ \n \t \uXXXX ...); an
// escape it does not know stays as written.
std::string unescapeBasic(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '\\' || i + 1 == body.size()) {
            out.push_back(body[i]);
            continue;
        }
        const char e = body[++i];
        switch (e) {
        case 'n': out.push_back('\n'); continue;
        case 't': out.push_back('\t'); continue;
        case 'r': out.push_back('\r'); continue;
        case 'b': out.push_back('\b'); continue;
        case 'f': out.push_back('\f'); continue;
        case '"':
        case '\\': out.push_back(e); continue;
        case 'u':
        case 'U': {
            const std::size_t digits = e == 'u' ? 4 : 8;
            std::uint32_t cp = 0;
            bool ok = i + digits < body.size();
            for (std::size_t k = 1; ok && k <= digits; ++k) {
                const int v = hexDigit(body[i + k]);
                ok = v >= 0;
                cp = cp << 4 | static_cast<std::uint32_t>(v & 0xF);
            }
            if (ok) {
                util::appendUtf8(out, cp);
                i += digits;
                continue;
            }
            break;
        }
        default: break;
        }
        out.push_back('\\');
        out.push_back(e);
    }
    return out;
}

// Where the basic string whose body starts at from ends: its unescaped
// closing quote, else the end of its line.
std::size_t basicStringEnd(std::string_view text, std::size_t from) {
    std::size_t i = from;
    while (i < text.size() && text[i] != '"' && text[i] != '\n') i += text[i] == '\\' ? 2 : 1;
    // A backslash as the last byte steps i one past the end; the clamp keeps the result a valid
    // position.
    return std::min(i, text.size());
}

// Where the multi-line string whose body starts at from closes (npos: never);
// in a basic one an escaped quote closes nothing.
std::size_t multiLineEnd(std::string_view text, std::size_t from, std::string_view delim) {
    if (delim[0] == '\'') return text.find(delim, from);
    for (std::size_t i = from; i < text.size(); ++i) {
        if (text[i] == '\\') ++i;
        else if (text.substr(i, 3) == delim) return i;
    }
    return std::string_view::npos;
}

std::size_t endOfLine(std::string_view text, std::size_t from) {
    return std::min(text.find('\n', from), text.size());
}

// The value that starts at text[v] (past "key = ").
std::string tomlValueAt(std::string_view text, std::size_t v) {
    const std::string_view rest = text.substr(v);
    // Triple quotes are tested first because """ also starts with ": the test below would read
    // such a value as an empty string. One that does not close runs to the end of the text.
    if (rest.substr(0, 3) == "'''" || rest.substr(0, 3) == "\"\"\"") {
        const std::string_view delim = rest.substr(0, 3);
        const std::size_t end = multiLineEnd(rest, 3, delim);
        const std::string_view body = rest.substr(3, end == std::string_view::npos ? std::string_view::npos : end - 3);
        return util::trim(delim[0] == '"' ? unescapeBasic(body) : std::string(body));
    }
    if (!rest.empty() && rest[0] == '"') return unescapeBasic(rest.substr(1, basicStringEnd(rest, 1) - 1));
    const std::size_t lineEnd = endOfLine(rest, 0);
    if (!rest.empty() && rest[0] == '\'') {
        const std::size_t end = std::min(rest.find('\'', 1), lineEnd);
        return std::string(rest.substr(1, end - 1));
    }
    // An unquoted value ends at a comment: 1.0 # beta gives 1.0.
    std::string_view bare = rest.substr(0, lineEnd);
    return util::trim(bare.substr(0, bare.find('#')));
}

// Past the line that starts at line: where the next line starts, after any
// multi-line string opened on it (its lines hold no keys).
std::size_t nextLine(std::string_view text, std::size_t line) {
    std::size_t lineEnd = endOfLine(text, line);
    // Strings are stepped over whole, so a # inside one starts no comment and a line "version = 9"
    // inside a multi-line description is not taken for a key. A quote after a real # opens
    // nothing.
    for (std::size_t q = line; q < lineEnd;) {
        const char c = text[q];
        if (c == '#') break;
        if (c != '"' && c != '\'') {
            ++q;
            continue;
        }
        const std::string_view delim = text.substr(q, 3);
        if (delim == "'''" || delim == "\"\"\"") {
            const std::size_t end = multiLineEnd(text, q + 3, delim);
            if (end == std::string_view::npos) return text.size();
            q = end + 3;
            lineEnd = std::max(lineEnd, endOfLine(text, q));
            continue;
        }
        q = c == '"' ? basicStringEnd(text, q + 1) + 1 : std::min(text.find('\'', q + 1), lineEnd) + 1;
    }
    // On a last line without a newline this is one past text.size(), which still ends the loop in
    // tomlValue.
    return lineEnd + 1;
}

} // namespace

std::string tomlValue(std::string_view text, std::string_view key) {
    if (key.empty()) return {};
    for (std::size_t line = 0; line < text.size(); line = nextLine(text, line)) {
        // a key at the start of its line: "# version = ..." is a comment
        std::size_t p = line;
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
        if (text.substr(p, key.size()) != key) continue;
        p += key.size();
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
        // Without this test, looking for version would also stop at a line such as versionRange =
        // "1".
        if (p >= text.size() || text[p] != '=') continue;
        ++p;
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
        return tomlValueAt(text, p);
    }
    return {};
}

void readArchiveMeta(LocalFile& rec, json& cache, std::mutex& mutex, bool& changed, const std::string& key) {
    // One descriptor for the digests and the descriptor entries: a file
    // swapped meanwhile (say for a FIFO) is not what gets read.
    util::InputFile in = util::InputFile::open(rec.path, kMaxArchiveBytes);
    std::error_code why = in.error();
    std::optional<FileHashes> hashes = in.ok() ? hashOpened(in, &why) : std::nullopt;
    if (!hashes) {
        rec.unreadable = unreadFileText(rec.fileName, why);
        log::warn("mods", "Cannot read {}: {}", rec.path, why.message());
        return;
    }
    rec.sha1 = std::move(hashes->sha1);
    rec.fp = hashes->fingerprint;

    ZipReader zip;
    // A file that does not open as a zip keeps its digests and still gets a cache entry below.
    if (zip.open(std::move(in))) {
        bool done = false;
        if (auto b = zip.read("fabric.mod.json", kMaxDescriptorBytes)) done = readFabric(*b, rec);
        if (!done) {
            if (auto b = zip.read("quilt.mod.json", kMaxDescriptorBytes)) done = readQuilt(*b, rec);
        }
        if (!done) {
            for (const char* entry : {"META-INF/neoforge.mods.toml", "META-INF/mods.toml"}) {
                if (auto b = zip.read(entry, kMaxDescriptorBytes)) {
                    // A TOML entry that could be read settles the matter, whatever fields it gave:
                    // mcmod.info and pack.png are then not looked at. With both names present the
                    // NeoForge one wins.
                    readToml(entry, *b, zip, rec);
                    done = true;
                    break;
                }
            }
        }
        if (!done) {
            // pack.png becomes the icon when no earlier descriptor was accepted and no logo is
            // known, as in a resource pack.
            if (auto b = zip.read("mcmod.info", kMaxDescriptorBytes)) readMcmodInfo(*b, rec);
            if (rec.icon.empty() && zip.find("pack.png")) rec.icon = "pack.png";
        }
        zip.close();
    }

    // Built before the lock is taken, so threads sharing the cache wait just for the store itself.
    json entry = cacheEntry(rec);
    std::lock_guard lock(mutex);
    cache[key] = std::move(entry);
    changed = true;
}

} // namespace mc::mods
