/*
 * Turns the bytes of an NBT tree into Tag values and back. Reading goes through one shared Cursor:
 * the helpers check that bytes are there before taking them and charge its budget for what the
 * tree will hold, while readPayload and readCompoundBody call each other for nested tags. Failures
 * on the way travel as exceptions, which parse turns into an empty result. Writing appends to one
 * string, recursing in writePayload, and throws on what the format cannot hold. Text is converted
 * in both directions, so tags hold UTF-8 and only the file bytes hold modified UTF-8.
 */
#include "instances/nbt.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/archive/gzip.h"
#include "core/base/text.h"

namespace mc::nbt {

// Defined here because NamedTag, which itself contains a Tag, is still incomplete inside the class
// that keeps a vector of it.
Tag::Tag() = default;
Tag::Tag(std::uint8_t t) : type(t) {}
Tag::Tag(const Tag&) = default;
// Being noexcept lets a growing vector move its tags instead of copying whole subtrees.
Tag::Tag(Tag&&) noexcept = default;
Tag& Tag::operator=(const Tag&) = default;
Tag& Tag::operator=(Tag&&) noexcept = default;
Tag::~Tag() = default;

// The pointer leads into the compound vector, so a later set that appends may leave it dangling.
Tag* Tag::find(std::string_view name) {
    for (auto& c : compound)
        if (c.name == name) return &c.tag;
    return nullptr;
}

const Tag* Tag::find(std::string_view name) const {
    for (const auto& c : compound)
        if (c.name == name) return &c.tag;
    return nullptr;
}

// Later duplicates of the name stay as they are, and find does not reach them. The tag's own type
// is not checked: children set on a non-compound are kept in memory but never written.
void Tag::set(std::string_view name, Tag tag) {
    if (Tag* existing = find(name)) {
        *existing = std::move(tag);
        return;
    }
    compound.push_back(NamedTag{std::string(name), std::move(tag)});
}

// The value is not cut to the type's width here, only on writing: a Byte made from 300 (0x12C) is
// written as 0x2C, which is 44.
Tag Tag::makeInt(std::uint8_t t, std::int64_t v) {
    Tag tag(t);
    tag.intValue = v;
    return tag;
}

Tag Tag::makeString(std::string v) {
    Tag tag(String);
    tag.stringValue = std::move(v);
    return tag;
}

namespace {

[[noreturn]] void fail(const char* what) { throw std::runtime_error(what); }

void need(const Cursor& cur, std::size_t n) {
    // Subtracting cannot wrap as long as pos stays within the data, whereas pos + n could overflow
    // for a huge n.
    if (cur.data.size() - cur.pos < n) fail("nbt eof");
}

// Charges what the tree is about to hold; many tiny tags cost far more
// memory than their bytes in the file, so the file size alone is no bound.
void charge(Cursor& cur, std::size_t n) {
    // Compared before subtracting, since the unsigned budget would otherwise wrap to a huge one.
    // Nothing is ever given back to it.
    if (n > cur.budget) fail("nbt too large");
    cur.budget -= n;
}

// Takes n bytes, at most 8, highest first: 01 02 gives 258. The result is unsigned, so callers
// narrow it to the signed type of the same width to get the sign back.
std::uint64_t readBE(Cursor& cur, int n) {
    need(cur, static_cast<std::size_t>(n));
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(cur.data[cur.pos++]);
    return v;
}

// Counts are signed: FF FF FF FF reads as -1, and each caller deals with negatives itself.
std::int32_t readCount(Cursor& cur) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(readBE(cur, 4))); }

// Both checks come before the copy, so a false length throws without allocating for it.
std::string readBytes(Cursor& cur, std::size_t n) {
    need(cur, n);
    charge(cur, n);
    std::string s(cur.data.substr(cur.pos, n));
    cur.pos += n;
    return s;
}

// A string as the game writes it (DataOutput.writeUTF): length, then modified UTF-8.
std::string readName(Cursor& cur) {
    const auto n = static_cast<std::size_t>(readBE(cur, 2));
    need(cur, n);
    std::string s = fromModifiedUtf8(cur.data.substr(cur.pos, n));
    cur.pos += n;
    // Charged after decoding because the size changes: C0 80 shrinks to one byte, while an
    // undecodable byte grows to the three of U+FFFD.
    charge(cur, s.size());
    return s;
}

// Reads type, name and payload until an End byte, which has no name; data that stops before it
// throws. Duplicate names are all kept, in file order.
void readCompoundBody(Cursor& cur, Tag& tag, int childDepth) {
    for (;;) {
        need(cur, 1);
        auto childType = static_cast<std::uint8_t>(cur.data[cur.pos++]);
        if (childType == End) return;
        need(cur, 2);
        std::string name = readName(cur);
        // Pays for the slot in the compound vector; readPayload charges the child's Tag as well. A
        // Byte child with an empty name takes just 4 bytes in the file.
        charge(cur, sizeof(NamedTag));
        Tag child = readPayload(cur, childType, childDepth);
        tag.compound.push_back(NamedTag{std::move(name), std::move(child)});
    }
}

// Writes the low n bytes, highest first, and drops the rest, so a sign-extended -1 comes out as FF
// FF for n = 2.
void putBE(std::string& out, std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void putShortText(std::string& out, const std::string& s) {
    // Measured after encoding, which can lengthen the text: 11000 emoji of four UTF-8 bytes are
    // 44000 bytes, but 66000 once encoded as surrogates, and throw.
    const std::string encoded = toModifiedUtf8(s);
    // DataOutput.writeUTF's own limit, on the encoded bytes
    if (encoded.size() > 0xFFFF) throw std::length_error("nbt string longer than 65535 bytes");
    putBE(out, encoded.size(), 2);
    out += encoded;
}

// The count is read back as a signed 32-bit number, so a larger one would turn negative.
void putCount(std::string& out, std::size_t n) {
    if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::length_error("nbt array too long");
    putBE(out, n, 4);
}

} // namespace

namespace {

// Bytes 01 to 7F are the same in both encodings, so such text can be copied unchanged. NUL is
// excluded because its encoded form differs.
bool plainAscii(std::string_view s) {
    for (const char c : s)
        if (c == '\0' || static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Encodes one UTF-16 unit by itself: 0x0416 becomes D0 96. Surrogates take the three-byte branch
// like other units, so D83D becomes ED A0 BD.
void putUnit(std::string& out, char16_t u) {
    if (u != 0 && u < 0x80) {
        out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {  // NUL too: C0 80, so no zero byte is written
        out.push_back(static_cast<char>(0xC0 | (u >> 6)));
        out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (u >> 12)));
        out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
}

} // namespace

std::string fromModifiedUtf8(std::string_view in) {
    if (plainAscii(in)) return std::string(in);
    // The UTF-16 units DataInput.readUTF reads; then surrogate pairs join into
    // one character and a lone one becomes U+FFFD.
    std::u16string units;
    // Enough for the whole loop, as each step consumes at least one byte and adds one unit.
    units.reserve(in.size());
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
    // The bounds test comes first, so a sequence cut off at the end is never read past it.
    auto follows = [&](std::size_t k) { return k < in.size() && (byte(k) & 0xC0) == 0x80; };
    for (std::size_t i = 0; i < in.size();) {
        const unsigned char b = byte(i);
        if (b < 0x80) {
            units.push_back(b);
            i += 1;
        } else if ((b & 0xE0) == 0xC0 && follows(i + 1)) {
            units.push_back(static_cast<char16_t>((b & 0x1F) << 6 | (byte(i + 1) & 0x3F)));
            i += 2;
        } else if ((b & 0xF0) == 0xE0 && follows(i + 1) && follows(i + 2)) {
            // Halves of a pair arrive separately: ED A0 BD gives D83D and ED B8 80 gives DE00,
            // which the final conversion joins into U+1F600.
            units.push_back(static_cast<char16_t>((b & 0x0F) << 12 | (byte(i + 1) & 0x3F) << 6 | (byte(i + 2) & 0x3F)));
            i += 3;
        } else {
            units.push_back(u'\uFFFD');  // what readUTF refuses; the rest still reads
            // Only one byte is skipped, so an ordinary four-byte UTF-8 character becomes four
            // U+FFFD.
            i += 1;
        }
    }
    return util::wideToUtf8(units);
}

std::string toModifiedUtf8(std::string_view in) {
    if (plainAscii(in)) return std::string(in);
    std::string out;
    out.reserve(in.size() + 8);
    for (const char16_t u : util::utf8ToWide(in)) putUnit(out, u);
    return out;
}

Tag readPayload(Cursor& cur, std::uint8_t type, int depth) {
    // Checked on entry, before any nested read, so the recursion and its stack use stay bounded.
    // Depth 512 still passes, 513 throws.
    if (depth > kMaxDepth) fail("nbt too deep");
    // An empty list may declare End as its item type, since no item is read; with a count above
    // zero its first item fails here.
    if (type == End || type > LongArray) fail("bad nbt type");
    charge(cur, sizeof(Tag));
    Tag tag(type);
    switch (type) {
    case Byte: tag.intValue = static_cast<std::int8_t>(readBE(cur, 1)); break;
    case Short: tag.intValue = static_cast<std::int16_t>(readBE(cur, 2)); break;
    case Int: tag.intValue = static_cast<std::int32_t>(readBE(cur, 4)); break;
    case Long: tag.intValue = static_cast<std::int64_t>(readBE(cur, 8)); break;
    case Float: {
        auto bits = static_cast<std::uint32_t>(readBE(cur, 4));
        float f;
        std::memcpy(&f, &bits, 4);
        // Widening to double is exact, so an ordinary value is written back with the same bits.
        tag.floatValue = f;
        break;
    }
    case Double: {
        std::uint64_t bits = readBE(cur, 8);
        std::memcpy(&tag.floatValue, &bits, 8);
        break;
    }
    case ByteArray: {
        std::int32_t n = readCount(cur);
        if (n < 0) fail("neg");
        std::string raw = readBytes(cur, static_cast<std::size_t>(n));
        tag.bytes.assign(raw.begin(), raw.end());
        break;
    }
    case String: tag.stringValue = readName(cur); break;
    case List: {
        tag.listType = static_cast<std::uint8_t>(readBE(cur, 1));
        std::int32_t n = readCount(cur);
        if (n < 0) fail("neg");
        // Grows one item at a time: a huge count in a short file runs out
        // of data long before it runs out of memory.
        for (std::int32_t i = 0; i < n; ++i) {
            // A full vector is about to reallocate, so the extra slots are paid for first: if it
            // doubles, 4 used of 4 charges 4 more tags. The items themselves are charged by
            // readPayload.
            if (tag.list.size() == tag.list.capacity()) charge(cur, tag.list.capacity() * sizeof(Tag));
            tag.list.push_back(readPayload(cur, tag.listType, depth + 1));
        }
        break;
    }
    case Compound: readCompoundBody(cur, tag, depth + 1); break;
    case IntArray: {
        std::int32_t n = readCount(cur);
        // A negative count runs no rounds and leaves the array empty, unlike the byte array and
        // the list, which throw.
        for (std::int32_t i = 0; i < n; ++i) {
            charge(cur, 4);
            tag.ints.push_back(static_cast<std::int32_t>(readBE(cur, 4)));
        }
        break;
    }
    case LongArray: {
        std::int32_t n = readCount(cur);
        for (std::int32_t i = 0; i < n; ++i) {
            charge(cur, 8);
            tag.longs.push_back(static_cast<std::int64_t>(readBE(cur, 8)));
        }
        break;
    }
    default: fail("bad nbt type");
    }
    return tag;
}

// Writes the payload alone; type byte and name come from the caller. A throw midway leaves what
// was already appended in out, so the caller must discard it.
void writePayload(std::string& out, const Tag& tag) {
    switch (tag.type) {
    case Byte: putBE(out, static_cast<std::uint64_t>(tag.intValue), 1); break;
    case Short: putBE(out, static_cast<std::uint64_t>(tag.intValue), 2); break;
    case Int: putBE(out, static_cast<std::uint64_t>(tag.intValue), 4); break;
    case Long: putBE(out, static_cast<std::uint64_t>(tag.intValue), 8); break;
    case Float: {
        // Out of single-precision range becomes infinity rather than undefined behaviour.
        const double d = tag.floatValue;
        // NaN needs its own test: comparisons with it are false, so it would otherwise end up as
        // negative infinity.
        float f = std::isnan(d) || std::fabs(d) <= std::numeric_limits<float>::max()
                      ? static_cast<float>(d)
                      : (d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity());
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        putBE(out, bits, 4);
        break;
    }
    case Double: {
        std::uint64_t bits;
        std::memcpy(&bits, &tag.floatValue, 8);
        putBE(out, bits, 8);
        break;
    }
    case ByteArray:
        putCount(out, tag.bytes.size());
        for (std::int8_t b : tag.bytes) out.push_back(static_cast<char>(b));
        break;
    case String: putShortText(out, tag.stringValue); break;
    case List:
        // Written even for an empty list, so the declared item type survives a round trip.
        out.push_back(static_cast<char>(tag.listType));
        putCount(out, tag.list.size());
        for (const Tag& item : tag.list) {
            // Items carry no type byte of their own: a stray type would corrupt the file.
            if (item.type != tag.listType) throw std::invalid_argument("nbt list item of another type");
            writePayload(out, item);
        }
        break;
    case Compound:
        for (const NamedTag& child : tag.compound) {
            out.push_back(static_cast<char>(child.tag.type));
            putShortText(out, child.name);
            writePayload(out, child.tag);
        }
        // The End byte that readCompoundBody stops at.
        out.push_back(0);
        break;
    case IntArray:
        putCount(out, tag.ints.size());
        for (std::int32_t v : tag.ints) putBE(out, static_cast<std::uint32_t>(v), 4);
        break;
    case LongArray:
        putCount(out, tag.longs.size());
        for (std::int64_t v : tag.longs) putBE(out, static_cast<std::uint64_t>(v), 8);
        break;
    default: break;
    }
}

std::optional<NamedTag> parse(std::string_view bytes) {
    if (bytes.empty() || static_cast<unsigned char>(bytes[0]) != Compound) return std::nullopt;
    try {
        // Starts past the type byte checked above. Bytes after the root's closing End are ignored.
        Cursor cur{bytes, 1};
        need(cur, 2);
        NamedTag root;
        root.name = readName(cur);
        root.tag = Tag(Compound);
        // The root does not pass through readPayload, so its own memory is charged here.
        charge(cur, sizeof(NamedTag));
        readCompoundBody(cur, root.tag, 1);
        return root;
    } catch (...) {
        // Damaged, hostile or too big: all read as "no file".
        return std::nullopt;
    }
}

std::optional<NamedTag> parseMaybeGzip(std::string_view bytes) {
    // Data too short for the gzip branch goes to parse, which refuses it if it starts with 1F, as
    // that is not the Compound type.
    if (bytes.size() <= 17 || static_cast<unsigned char>(bytes[0]) != 0x1F ||
        static_cast<unsigned char>(bytes[1]) != 0x8B)
        return parse(bytes);
    std::optional<std::string> inflated;
    try {
        // The trailer is not checked: the game itself accepts such files.
        inflated = gzip::decompress(bytes, kMaxInflatedBytes, false);
    } catch (...) {
        return std::nullopt;
    }
    if (!inflated) return std::nullopt;
    // The tree owns copies of its strings, so the inflated buffer may go on return.
    return parse(*inflated);
}

// The root tag must be a Compound, because the type byte is fixed while the payload follows the
// tag's own type. An unnamed empty root gives 0A 00 00 00.
std::string serialize(const NamedTag& root) {
    std::string out;
    out.push_back(static_cast<char>(Compound));
    putShortText(out, root.name);
    writePayload(out, root.tag);
    return out;
}

} // namespace mc::nbt
