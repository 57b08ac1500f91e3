#pragma once
// The game's NBT tree format: big-endian, read from plain or gzip bytes,
// written plain. Input is untrusted (level.dat and servers.dat come from
// anywhere), so reading is bounded in depth, input size and tree size and
// never allocates ahead of the data it has seen.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mc::nbt {

enum TagType : std::uint8_t {
    End = 0,
    Byte = 1,
    Short = 2,
    Int = 3,
    Long = 4,
    Float = 5,
    Double = 6,
    ByteArray = 7,
    String = 8,
    List = 9,
    Compound = 10,
    IntArray = 11,
    LongArray = 12,
};

// Deepest tag below the root that a reader accepts.
inline constexpr int kMaxDepth = 512;
// Largest inflated gzip content accepted (a bomb stops here).
inline constexpr std::size_t kMaxInflatedBytes = 32u << 20;
// Memory a parsed tree may take (tags plus their payloads).
inline constexpr std::size_t kMaxTreeBytes = 64u << 20;

struct NamedTag;

struct Tag {
    std::uint8_t type = End;
    std::int64_t intValue = 0;
    double floatValue = 0;
    std::string stringValue;
    std::vector<std::int8_t> bytes;
    std::vector<std::int32_t> ints;
    std::vector<std::int64_t> longs;
    std::uint8_t listType = End;
    std::vector<Tag> list;
    std::vector<NamedTag> compound;

    Tag();
    explicit Tag(std::uint8_t t);
    Tag(const Tag&);
    Tag(Tag&&) noexcept;
    Tag& operator=(const Tag&);
    Tag& operator=(Tag&&) noexcept;
    ~Tag();

    // First child of that exact name; null for non-compounds or no match.
    Tag* find(std::string_view name);
    const Tag* find(std::string_view name) const;
    // Replaces the first child of that name in place, else appends one.
    void set(std::string_view name, Tag tag);

    static Tag makeInt(std::uint8_t type, std::int64_t v);
    static Tag makeString(std::string v);
};

struct NamedTag {
    std::string name;
    Tag tag;
};

// Strings in NBT are Java's modified UTF-8 (DataOutput.writeUTF): NUL as
// C0 80, a character past U+FFFF as its two surrogates of three bytes each.
// Reading gives UTF-8 (a lone surrogate or a byte Java would refuse reads as
// U+FFFD); writing takes UTF-8 (a byte that is not UTF-8 is written as U+FFFD).
std::string fromModifiedUtf8(std::string_view in);
std::string toModifiedUtf8(std::string_view in);

// Read position over the input plus what the tree may still allocate.
struct Cursor {
    std::string_view data;
    std::size_t pos = 0;
    std::size_t budget = kMaxTreeBytes;
};

// Reads one payload; throws std::runtime_error ("nbt eof", "neg",
// "nbt too deep", "bad nbt type", "nbt too large").
Tag readPayload(Cursor& cur, std::uint8_t type, int depth);
// Appends one payload. Rather than write a broken file it throws
// std::length_error for a string or name longer than the format's 65535
// bytes and std::invalid_argument for a List item of another type than the List's.
void writePayload(std::string& out, const Tag& tag);

// Never throws: empty on any failure.
std::optional<NamedTag> parse(std::string_view bytes);
std::optional<NamedTag> parseMaybeGzip(std::string_view bytes);

// Plain bytes of a root. Throws as writePayload.
std::string serialize(const NamedTag& root);

} // namespace mc::nbt
