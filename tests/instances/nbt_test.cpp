#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/archive/gzip.h"
#include "instances/nbt.h"

namespace nbt = mc::nbt;

namespace {

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s.push_back(static_cast<char>(v));
    return s;
}

void expectSame(const nbt::Tag& a, const nbt::Tag& b, const std::string& where) {
    SCOPED_TRACE(where);
    ASSERT_EQ(a.type, b.type);
    EXPECT_EQ(a.intValue, b.intValue);
    EXPECT_EQ(a.floatValue, b.floatValue);
    EXPECT_EQ(a.stringValue, b.stringValue);
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(a.ints, b.ints);
    EXPECT_EQ(a.longs, b.longs);
    EXPECT_EQ(a.listType, b.listType);
    ASSERT_EQ(a.list.size(), b.list.size());
    for (size_t i = 0; i < a.list.size(); ++i) expectSame(a.list[i], b.list[i], where + "[" + std::to_string(i) + "]");
    ASSERT_EQ(a.compound.size(), b.compound.size());
    for (size_t i = 0; i < a.compound.size(); ++i) {
        EXPECT_EQ(a.compound[i].name, b.compound[i].name);
        expectSame(a.compound[i].tag, b.compound[i].tag, where + "/" + a.compound[i].name);
    }
}

nbt::NamedTag everyType() {
    nbt::Tag root(nbt::Compound);
    root.set("byte", nbt::Tag::makeInt(nbt::Byte, -128));
    root.set("short", nbt::Tag::makeInt(nbt::Short, -2));
    root.set("int", nbt::Tag::makeInt(nbt::Int, 2147483647));
    root.set("long", nbt::Tag::makeInt(nbt::Long, -9000000000000000000LL));
    nbt::Tag f(nbt::Float);
    f.floatValue = 1.5;
    root.set("float", f);
    nbt::Tag d(nbt::Double);
    d.floatValue = -0.1;
    root.set("double", d);
    nbt::Tag ba(nbt::ByteArray);
    ba.bytes = {0, -1, 127, -128};
    root.set("bytes", ba);
    root.set("string", nbt::Tag::makeString("Привет \x01 мир"));
    nbt::Tag list(nbt::List);
    list.listType = nbt::String;
    list.list = {nbt::Tag::makeString("a"), nbt::Tag::makeString("")};
    root.set("list", list);
    nbt::Tag empty(nbt::List);
    root.set("emptyList", empty);
    nbt::Tag ia(nbt::IntArray);
    ia.ints = {1, -1, 0x7FFFFFFF};
    root.set("ints", ia);
    nbt::Tag la(nbt::LongArray);
    la.longs = {-1, 1LL << 40};
    root.set("longs", la);
    nbt::Tag inner(nbt::Compound);
    inner.set("x", nbt::Tag::makeInt(nbt::Byte, 1));
    nbt::Tag nested(nbt::List);
    nested.listType = nbt::Compound;
    nested.list = {inner, nbt::Tag(nbt::Compound)};
    root.set("compounds", nested);
    root.set("inner", inner);
    return nbt::NamedTag{"root name", root};
}

// Nested Lists of Lists: the deepest tag lies `levels` below the root.
std::string nestedLists(int levels) {
    std::string s = bytes({10, 0, 0});
    // first child of the root: a List at depth 1
    s += bytes({9, 0, 1, 'l'});
    for (int i = 1; i < levels; ++i) s += bytes({9, 0, 0, 0, 1});  // list of one list
    s += bytes({1, 0, 0, 0, 0});                                    // innermost: empty list of bytes
    s += bytes({0});
    return s;
}

} // namespace

TEST(Nbt, WorkedExampleParsesAndSerializesToTheSameBytes) {
    const std::string file = bytes({0x0A, 0, 0, 0x08, 0, 4, 'n', 'a', 'm', 'e', 0, 1, 'A', 0});
    auto root = nbt::parse(file);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name, "");
    ASSERT_EQ(root->tag.compound.size(), 1u);
    const nbt::Tag* name = root->tag.find("name");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->type, nbt::String);
    EXPECT_EQ(name->stringValue, "A");
    EXPECT_EQ(name->intValue, 0);
    EXPECT_EQ(nbt::serialize(*root), file);
    // Trailing bytes are ignored.
    auto again = nbt::parse(file + "junk");
    ASSERT_TRUE(again);
    EXPECT_EQ(nbt::serialize(*again), file);
}

TEST(Nbt, EveryTagTypeRoundTrips) {
    const nbt::NamedTag tree = everyType();
    const std::string data = nbt::serialize(tree);
    auto back = nbt::parse(data);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, "root name");
    expectSame(tree.tag, back->tag, "root");
    EXPECT_EQ(nbt::serialize(*back), data);

    // Through gzip as level.dat is stored.
    auto unzipped = nbt::parseMaybeGzip(mc::gzip::compress(data));
    ASSERT_TRUE(unzipped);
    expectSame(tree.tag, unzipped->tag, "gzip");
}

TEST(Nbt, PayloadEncodings) {
    auto payload = [](const nbt::Tag& t) {
        std::string out;
        nbt::writePayload(out, t);
        return out;
    };
    EXPECT_EQ(payload(nbt::Tag::makeInt(nbt::Short, -2)), bytes({0xFF, 0xFE}));
    EXPECT_EQ(payload(nbt::Tag::makeInt(nbt::Byte, 300)), bytes({0x2C}));
    nbt::Tag f(nbt::Float);
    f.floatValue = 1.5;
    EXPECT_EQ(payload(f), bytes({0x3F, 0xC0, 0, 0}));
    EXPECT_EQ(payload(nbt::Tag(nbt::End)), "");

    nbt::Tag tooLong = nbt::Tag::makeString(std::string(65536, 'x'));
    EXPECT_THROW(payload(tooLong), std::length_error);
    EXPECT_EQ(payload(nbt::Tag::makeString(std::string(65535, 'x'))).size(), 65537u);
}

TEST(Nbt, EdgeInputsThatRead) {
    auto empty = nbt::parse(bytes({10, 0, 0, 0}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->tag.compound.empty());

    // An empty List of element type End keeps its type.
    auto endList = nbt::parse(bytes({10, 0, 0, 9, 0, 1, 'l', 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(endList);
    EXPECT_EQ(endList->tag.find("l")->listType, 0);
    EXPECT_TRUE(endList->tag.find("l")->list.empty());

    // An IntArray count of -1 is an empty array; reading goes on after the count.
    auto negInts = nbt::parse(bytes({10, 0, 0, 11, 0, 1, 'i', 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 1, 'b', 7, 0}));
    ASSERT_TRUE(negInts);
    EXPECT_TRUE(negInts->tag.find("i")->ints.empty());
    EXPECT_EQ(negInts->tag.find("b")->intValue, 7);

    // The deepest readable tag lies 512 levels below the root.
    EXPECT_TRUE(nbt::parse(nestedLists(512)));
}

TEST(Nbt, DuplicateNamesFindAndSetTheFirst) {
    auto root = nbt::parse(bytes({10, 0, 0, 1, 0, 1, 'a', 1, 1, 0, 1, 'a', 2, 0}));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->tag.find("a")->intValue, 1);
    root->tag.set("a", nbt::Tag::makeInt(nbt::Byte, 9));
    ASSERT_EQ(root->tag.compound.size(), 2u);
    EXPECT_EQ(root->tag.compound[0].tag.intValue, 9);
    EXPECT_EQ(root->tag.compound[1].tag.intValue, 2);
    EXPECT_EQ(nbt::serialize(*root), bytes({10, 0, 0, 1, 0, 1, 'a', 9, 1, 0, 1, 'a', 2, 0}));
    EXPECT_EQ(nbt::Tag::makeInt(nbt::Int, 1).find("a"), nullptr);
}

TEST(Nbt, EveryTruncationOfAValidFileFailsCleanly) {
    const std::string data = nbt::serialize(everyType());
    for (size_t n = 0; n < data.size(); ++n) EXPECT_FALSE(nbt::parse(data.substr(0, n))) << "prefix " << n;
    const std::string zipped = mc::gzip::compress(data);
    // Cut inside the deflate data (the trailer alone is not checked).
    for (size_t n = 0; n + 8 < zipped.size(); n += 3) EXPECT_FALSE(nbt::parseMaybeGzip(zipped.substr(0, n))) << "gzip prefix " << n;
}

TEST(Nbt, DamagedInputsFailCleanly) {
    struct Case {
        const char* what;
        std::string data;
    };
    const std::vector<Case> cases = {
        {"no end byte", bytes({10, 0, 0})},
        {"not a compound", bytes({8, 0, 0, 0, 0})},
        {"short plain 1F 8B", bytes({0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3, 1, 2, 3})},
        {"root name longer than data", bytes({10, 0xFF, 0xFF, 'a'})},
        {"string length past end", bytes({10, 0, 0, 8, 0, 1, 's', 0xFF, 0xFF, 'a', 0})},
        {"child name past end", bytes({10, 0, 0, 1, 0x40, 0})},
        {"byte array count past end", bytes({10, 0, 0, 7, 0, 1, 'b', 0x7F, 0xFF, 0xFF, 0xFF, 1, 2, 0})},
        {"byte array negative", bytes({10, 0, 0, 7, 0, 1, 'b', 0x80, 0, 0, 0, 0})},
        {"list negative", bytes({10, 0, 0, 9, 0, 1, 'l', 1, 0xFF, 0xFF, 0xFF, 0xFF, 0})},
        {"huge list of ints", bytes({10, 0, 0, 9, 0, 1, 'l', 3, 0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0})},
        {"huge list of compounds", bytes({10, 0, 0, 9, 0, 1, 'l', 10, 0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0})},
        {"huge int array", bytes({10, 0, 0, 11, 0, 1, 'i', 0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0})},
        {"huge long array", bytes({10, 0, 0, 12, 0, 1, 'i', 0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 0})},
        {"list of End with items", bytes({10, 0, 0, 9, 0, 1, 'l', 0, 0, 0, 0, 1, 0})},
        {"child type 13", bytes({10, 0, 0, 13, 0, 1, 'x', 0})},
        {"child type 255", bytes({10, 0, 0, 255, 0, 1, 'x', 0})},
        {"513 levels deep", nestedLists(513)},
        {"100000 levels deep", nestedLists(100000)},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(nbt::parse(c.data)) << c.what;
        EXPECT_FALSE(nbt::parseMaybeGzip(c.data)) << c.what;
        EXPECT_FALSE(nbt::parseMaybeGzip(mc::gzip::compress(c.data))) << c.what << " (gzip)";
    }
}

TEST(Nbt, ManyTinyTagsHitTheTreeBudget) {
    // A 3 MB file of one-byte list items would expand to hundreds of
    // megabytes of tags: refused instead.
    const std::int32_t n = 3 << 20;
    std::string data = bytes({10, 0, 0, 9, 0, 1, 'l', 1});
    data += bytes({(n >> 24) & 0xFF, (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF});
    data.append(static_cast<size_t>(n), '\x01');
    data.push_back(0);
    EXPECT_FALSE(nbt::parse(data));

    // A real-sized list still reads.
    const std::int32_t small = 10000;
    std::string ok = bytes({10, 0, 0, 9, 0, 1, 'l', 1, 0, 0, (small >> 8) & 0xFF, small & 0xFF});
    ok.append(static_cast<size_t>(small), '\x01');
    ok.push_back(0);
    auto root = nbt::parse(ok);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->tag.find("l")->list.size(), static_cast<size_t>(small));
}

TEST(Nbt, GzipBombIsRefused) {
    // A valid file whose ByteArray inflates past the cap: only the cap refuses it.
    const size_t payload = nbt::kMaxInflatedBytes + (1u << 20);
    std::string data = bytes({10, 0, 0, 7, 0, 1, 'b'});
    data += bytes({static_cast<int>(payload >> 24) & 0xFF, static_cast<int>(payload >> 16) & 0xFF,
                   static_cast<int>(payload >> 8) & 0xFF, static_cast<int>(payload) & 0xFF});
    data.append(payload, '\0');
    data.push_back(0);
    const std::string bomb = mc::gzip::compress(data, 9);
    ASSERT_LT(bomb.size(), 200u * 1024);
    EXPECT_FALSE(nbt::parseMaybeGzip(bomb));
}

TEST(Nbt, GzipHeaderVariantsAndDamage) {
    const std::string data = bytes({0x0A, 0, 0, 0x08, 0, 4, 'n', 'a', 'm', 'e', 0, 1, 'A', 0});
    const std::string plain = mc::gzip::compress(data);
    ASSERT_EQ(static_cast<unsigned char>(plain[3]) & 0x08, 0);  // no name stored by us

    // Wrong CRC-32 and length in the trailer: still read.
    std::string badTrailer = plain;
    for (size_t i = badTrailer.size() - 8; i < badTrailer.size(); ++i) badTrailer[i] ^= 0x5A;
    EXPECT_TRUE(nbt::parseMaybeGzip(badTrailer));

    // The same member with a file name in its header.
    std::string named = plain.substr(0, 10);
    named[3] = static_cast<char>(named[3] | 0x08);
    named += std::string("level.dat") + '\0';
    named += plain.substr(10);
    auto fromNamed = nbt::parseMaybeGzip(named);
    ASSERT_TRUE(fromNamed);
    EXPECT_EQ(nbt::serialize(*fromNamed), data);

    // Corrupt deflate data.
    std::string corrupt = plain.substr(0, 10) + std::string(plain.size() - 18, '\xFF') + plain.substr(plain.size() - 8);
    EXPECT_FALSE(nbt::parseMaybeGzip(corrupt));

    // Copies are deep.
    nbt::NamedTag tree = everyType();
    nbt::Tag copy = tree.tag;
    copy.find("inner")->set("x", nbt::Tag::makeInt(nbt::Byte, 5));
    EXPECT_EQ(tree.tag.find("inner")->find("x")->intValue, 1);
}

// Strings as Java's DataOutputStream.writeUTF writes them: the bytes each text
// takes in a file the game wrote, and back.
TEST(Nbt, StringsAreJavasModifiedUtf8) {
    struct Case {
        const char* what;
        std::string text;     // UTF-8
        std::string written;  // modified UTF-8
    };
    const std::vector<Case> cases = {
        {"ASCII", "Hypixel", "Hypixel"},
        {"Cyrillic", "Сервер", "Сервер"},
        {"NUL", std::string("a\0b", 3), bytes({'a', 0xC0, 0x80, 'b'})},
        {"three bytes", "€", bytes({0xE2, 0x82, 0xAC})},
        {"past U+FFFF: two surrogates", "😀", bytes({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80})},
        {"a name of them", "§6Лобби 🐉 №1", "§6Лобби " + bytes({0xED, 0xA0, 0xBD, 0xED, 0xB0, 0x89}) + " №1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nbt::toModifiedUtf8(c.text), c.written) << c.what;
        EXPECT_EQ(nbt::fromModifiedUtf8(c.written), c.text) << c.what;
        nbt::Tag root(nbt::Compound);
        root.set(c.text, nbt::Tag::makeString(c.text));
        const std::string file = nbt::serialize({c.text, root});
        EXPECT_EQ(file.find(c.written), 3u) << c.what;  // the root's name, right after its length
        auto back = nbt::parse(file);
        ASSERT_TRUE(back) << c.what;
        EXPECT_EQ(back->name, c.text) << c.what;
        EXPECT_EQ(back->tag.find(c.text)->stringValue, c.text) << c.what;
    }

    // What Java holds in a string and UTF-8 cannot, and what readUTF refuses:
    // read as U+FFFD, never as bytes that are not UTF-8.
    const std::vector<std::pair<std::string, std::string>> odd = {
        {bytes({0xED, 0xA0, 0xBD, 'x'}), "\uFFFDx"},                 // a lone high surrogate
        {bytes({0xED, 0xB8, 0x80}), "\uFFFD"},                      // a lone low surrogate
        {bytes({0xC1, 0x81}), "A"},                                 // an overlong form Java reads
        {bytes({0xF0, 0x9F, 0x98, 0x80}), "\uFFFD\uFFFD\uFFFD\uFFFD"},  // plain UTF-8 past U+FFFF
        {bytes({'a', 0xE2, 0x82}), "a\uFFFD\uFFFD"},                // cut short
    };
    for (const auto& [in, want] : odd) EXPECT_EQ(nbt::fromModifiedUtf8(in), want);
    EXPECT_EQ(nbt::toModifiedUtf8(bytes({'a', 0xFF, 'b'})), "a\uFFFDb");  // never bytes readUTF refuses

    // The length limit is on the encoded bytes, as writeUTF counts them.
    nbt::Tag root(nbt::Compound);
    root.set("s", nbt::Tag::makeString(std::string(0xFFFF / 2 + 1, '\0')));
    EXPECT_THROW(nbt::serialize({"", root}), std::length_error);
}

// A level.dat or servers.dat gzip file in two members (as a writer that
// appends makes it) reads as the game reads it.
TEST(Nbt, GzipFileOfTwoMembersReads) {
    nbt::NamedTag tree = everyType();
    const std::string plain = nbt::serialize(tree);
    const std::size_t half = plain.size() / 2;
    const std::string twoMembers = mc::gzip::compress(plain.substr(0, half)) + mc::gzip::compress(plain.substr(half));
    auto back = nbt::parseMaybeGzip(twoMembers);
    ASSERT_TRUE(back);
    EXPECT_EQ(nbt::serialize(*back), plain);
}
