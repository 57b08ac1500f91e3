// Description translation: the piece cutting table and the endpoint calls.

#include <gtest/gtest.h>

#include "core/files/util.h"
#include "store/translate.h"
#include "support/store_fixtures.h"
#include "support/test_env.h"

namespace mc::store {
namespace {

using nlohmann::json;
using test::FixtureRoute;

// Lengths are in bytes, not characters, because the 4500 window in the table below is a byte
// limit.
std::vector<std::size_t> sizes(const std::vector<std::string>& pieces) {
    std::vector<std::size_t> out;
    for (const auto& p : pieces) out.push_back(p.size());
    return out;
}

// pos must be below length: the line feed replaces an 'a', so the text keeps its length.
std::string withLineFeedAt(std::size_t length, std::size_t pos) {
    std::string s(length, 'a');
    s[pos] = '\n';
    return s;
}

// Each row gives the byte sizes of the pieces. A text longer than 4500 bytes is cut after a line
// feed if the window holds one past its first byte, otherwise at 4500. A line feed at index 4500
// still joins the piece before it, which makes 4501.
TEST(StoreTranslate, PieceTable) {
    const std::string cyr = "ж";  // two bytes
    std::string cyrillic;
    while (cyrillic.size() < 4499) cyrillic += "a";
    // The text is 4499 + 2 + 100 = 4601 bytes. A cut at 4500 would split the two-byte letter, so
    // the first piece stops at 4499 and the other 102 bytes follow.
    cyrillic += cyr + std::string(100, 'b');  // "ж" occupies bytes 4499 and 4500
    struct Row { std::string text; std::vector<std::size_t> expected; const char* what; };
    const Row rows[] = {
        {"", {}, "empty"},
        {std::string(4500, 'a'), {4500}, "exactly one window"},
        {std::string(10000, 'a'), {4500, 4500, 1000}, "no line feed"},
        {withLineFeedAt(6000, 3999), {4000, 2000}, "cut after the line feed"},
        {withLineFeedAt(6000, 4500), {4501, 1499}, "line feed right after the window"},
        {withLineFeedAt(6000, 0), {4500, 1500}, "line feed at the very start does not count"},
        {cyrillic, {4499, 102}, "never inside a UTF-8 character"},
    };
    for (const auto& r : rows) {
        auto pieces = translationPieces(r.text);
        EXPECT_EQ(sizes(pieces), r.expected) << r.what;
        // Sizes alone would not show a lost or moved byte; joining the pieces must give the text
        // back, line feeds included.
        EXPECT_EQ(util::join(pieces, ""), r.text) << r.what;
    }
}

TEST(StoreTranslate, JoinsSegmentsOfEveryPiece) {
    test::StoreServers s;
    FixtureRoute route;
    // The answer holds the byte count of the received piece and a second segment, so the joined
    // result shows the order of the pieces and that no segment is dropped.
    route.handler = [](const httplib::Request& req, httplib::Response& res) {
        std::string q = req.get_param_value("q");
        res.set_content(test::translateAnswer({"[" + std::to_string(q.size()) + "]", "!"}).dump(), "application/json");
    };
    s.translate.route("/translate_a/single", route);
    EXPECT_EQ(translate(withLineFeedAt(6000, 3999), "ru"), "[4000]![2000]!");
    auto reqs = s.translate.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // rfind with position 0 returns 0 only when the query starts with this text.
    EXPECT_EQ(reqs[0].query.rfind("client=gtx&sl=auto&tl=ru&dt=t&q=aaaa", 0), 0u);
    EXPECT_FALSE(reqs[0].hasHeader("x-api-key"));

    // Without this the two earlier requests would still be in the log and hide that an empty text
    // sends nothing.
    s.translate.clearLog();
    EXPECT_EQ(translate("", "ru"), "");
    EXPECT_TRUE(s.translate.requests().empty());

    // Odd answers: null, an empty list, and entries that are not segments.
    s.translate.route("/translate_a/single", FixtureRoute::json("null"));
    EXPECT_EQ(translate("x", "ru"), "");
    // Only entries that are lists starting with a string count: "a" and "c" are kept, while [],
    // [5] and the bare "b" are skipped.
    s.translate.route("/translate_a/single", FixtureRoute::json(R"([[["a"],[],[5],"b",["c",1]]])"));
    EXPECT_EQ(translate("x", "ru"), "ac");
    s.translate.route("/translate_a/single", FixtureRoute::json(R"({"a":1})"));
    // A top-level object is not tolerated like null is: the JSON library's own exception reaches
    // the caller.
    EXPECT_THROW(translate("x", "ru"), nlohmann::json::type_error);
    s.translate.route("/translate_a/single", FixtureRoute::ok("<html>", "text/html"));
    EXPECT_THROW(translate("x", "ru"), nlohmann::json::parse_error);
}

TEST(StoreTranslate, AFailedPieceFailsTheWholeCall) {
    test::StoreServers s;
    FixtureRoute route = FixtureRoute::json(test::translateAnswer({"ok"}).dump());
    route.statuses = {200, 500};
    s.translate.route("/translate_a/single", route);
    // 10000 bytes make three pieces. The first gets 200 and the second 500, so the third is never
    // sent and the finished first translation is not returned.
    EXPECT_EQ(test::errorOf([] { translate(std::string(10000, 'a'), "ru"); }), "Переводчик недоступен");
    EXPECT_EQ(s.translate.hits("/translate_a/single"), 2u);  // no retry
    // too many requests says so: waiting helps
    route.statuses = {200, 429};
    s.translate.route("/translate_a/single", route);
    EXPECT_EQ(test::errorOf([] { translate(std::string(10000, 'a'), "ru"); }),
              "Переводчик недоступен: Слишком много запросов, попробуйте позже (HTTP 429)");
}

} // namespace
} // namespace mc::store
