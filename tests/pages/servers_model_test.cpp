// The servers page's logic: filters, the order with pinned servers, row
// texts, the quick-join request and the status requests' limits.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "pages/servers_model.h"
#include "support/test_env.h"

namespace mc::pages::servers {
namespace {

using namespace std::chrono_literals;

// A catalogue entry with just the fields these tests look at. Setting custom marks a server of the
// user's own, which the order pins in front just as it does a favourite.
Server server(std::string name, std::string address, std::vector<std::string> games = {}, bool custom = false) {
    Server s;
    s.name = std::move(name);
    s.address = std::move(address);
    s.games = std::move(games);
    s.custom = custom;
    return s;
}

// A ping of -1 means that the server answered but the delay is not known.
ServerStatus online(int players, int ping) {
    ServerStatus st;
    st.online = true;
    st.playersOnline = players;
    st.pingMs = ping;
    return st;
}

// Reduces rows to names in their order, so that a failed comparison prints something readable.
std::vector<std::string> names(const std::vector<Shown>& shown) {
    std::vector<std::string> out;
    for (const Shown& s : shown) out.push_back(s.server->name);
    return out;
}

// A server list with its statuses, as filter and order take them. The lookup keeps a pointer to
// this object, and the rows point into its list, so neither may outlive it.
struct Catalogue {
    std::vector<Server> all;
    std::map<std::string, ServerStatus> statuses;
    StatusLookup lookup() const {
        return [this](const std::string& a) -> std::optional<ServerStatus> {
            auto it = statuses.find(a);
            // No entry means not asked yet, which the rules keep apart from a default
            // ServerStatus, meaning offline.
            if (it == statuses.end()) return std::nullopt;
            return it->second;
        };
    }
    std::vector<std::string> shown(const Filter& f, int sortMode, const std::set<std::string>& favs) const {
        auto rows = filter(all, f, favs, lookup());
        // Sorts the rows that passed the filter, in place; the list itself keeps its catalogue
        // order.
        order(rows, sortMode, favs);
        return names(rows);
    }
};

// Own servers and favourites form one group in front, and the mode's rule then sorts inside each
// group. Fav therefore stays ahead of the rest with 1 player and a ping of 999.
TEST(ServersOrder, PinnedServersLeadEveryModeThenEachModesRule) {
    Catalogue c;
    c.all = {server("delta", "d.net"),           server("Bravo", "b.net"),
             server("Own", "own.net", {}, true), server("alpha", "a.net"),
             server("Fav", "FAV.net"),           server("charlie", "c.net"),
             server("echo", "e.net")};
    // Players and ping give the same order for different reasons. By players it is Bravo 50, alpha
    // 20, delta 5, charlie 0; by ping it is Bravo unknown, alpha 30, delta 120, then charlie,
    // offline. Echo has no status and ends last in both.
    c.statuses["d.net"] = online(5, 120);
    c.statuses["b.net"] = online(50, -1);  // online, ping unknown
    c.statuses["a.net"] = online(20, 30);
    c.statuses["c.net"] = ServerStatus{};   // offline
    c.statuses["FAV.net"] = online(1, 999);
    // Written in other letters than the address "FAV.net", since favourites match without regard
    // to case.
    const auto favs = favoriteSet({"fav.NET"});

    // Mode 0 keeps catalogue order inside both groups: Own comes before Fav because it is listed
    // earlier.
    EXPECT_EQ(c.shown({}, 0, favs), (std::vector<std::string>{"Own", "Fav", "delta", "Bravo", "alpha", "charlie", "echo"}));
    // players: statuses first (offline counts 0), servers without one last in catalogue order
    EXPECT_EQ(c.shown({}, 1, favs), (std::vector<std::string>{"Fav", "Own", "Bravo", "alpha", "delta", "charlie", "echo"}));
    // ping: unknown ping before known ones; offline and unknown status last, catalogue order
    EXPECT_EQ(c.shown({}, 2, favs), (std::vector<std::string>{"Fav", "Own", "Bravo", "alpha", "delta", "charlie", "echo"}));
    // Sorted by name without case: a plain byte order would put Bravo in front of alpha.
    EXPECT_EQ(c.shown({}, 3, favs), (std::vector<std::string>{"Fav", "Own", "alpha", "Bravo", "charlie", "delta", "echo"}));
}

TEST(ServersOrder, NamesCompareLowerCasedIncludingCyrillic) {
    Catalogue c;
    c.all = {server("Яблоко", "1"), server("арбуз", "2"), server("Zeta", "3"), server("beta", "4")};
    // Comparing raw bytes would give Zeta, beta, Яблоко, арбуз, because capitals have lower codes
    // in both alphabets.
    EXPECT_EQ(c.shown({}, 3, {}), (std::vector<std::string>{"beta", "Zeta", "арбуз", "Яблоко"}));
}

TEST(ServersFilter, SearchCategoryFavouritesAndOnline) {
    Catalogue c;
    c.all = {server("Арена", "play.arena.net", {"pvp арена"}),
             server("Мини", "mini.net", {"Мини"}),
             server("Выживач", "surv.net", {"Выживание", "Без привата"}),
             server("Пусто", "empty.net")};
    // Only this server is online. The next one has an offline status, and the other two have none,
    // so the online filter has both cases to drop.
    c.statuses["surv.net"] = online(1, 10);
    c.statuses["mini.net"] = ServerStatus{};

    // Runs the filter without sorting, so the names left stand in catalogue order.
    auto only = [&](Filter f, const std::set<std::string>& favs = {}) {
        auto rows = filter(c.all, f, favs, c.lookup());
        return names(rows);
    };
    using V = std::vector<std::string>;
    // the label inside a longer phrase in another case, and a game word that is part of the label
    EXPECT_EQ(only({"", 6}), V{"Арена"});
    EXPECT_EQ(only({"", 7}), V{"Мини"});
    EXPECT_EQ(only({"", 10}), V{"Выживач"});
    // A category without servers gives an empty list, not the whole catalogue.
    EXPECT_EQ(only({"", 11}), V{});
    // part of the address finds a server whose name differs; case does not matter
    EXPECT_EQ(only({"ARENA.N"}), V{"Арена"});
    // Case is ignored for Cyrillic too: the name begins with a capital.
    EXPECT_EQ(only({"выжив"}), V{"Выживач"});
    // favourites by address, ignoring case
    EXPECT_EQ(only({"", 0, true}, favoriteSet({"MINI.net"})), V{"Мини"});
    // online only: not yet pinged and offline servers are hidden
    EXPECT_EQ(only({"", 0, false, true}), V{"Выживач"});
}

// The catalogue's pills find the built-in servers: each server is in some
// category, and the game categories the catalogue names are all in use.
TEST(ServersFilter, BuiltInServersCarryThePillsCategories) {
    // An empty data directory, so the machine's own settings cannot add to the list.
    test::TempDataDir data;
    std::set<int> used;
    std::size_t builtIn = 0;
    for (const Server& s : mc::servers::loadServers()) {
        if (s.custom) continue;
        ++builtIn;
        bool any = false;
        // Starts at 1 because category 0 does not narrow the list: filters that leave it at 0 let
        // every server through.
        for (int c = 1; c < static_cast<int>(kCategoryLabels.size()); ++c)
            if (inCategory(s, c)) {
                used.insert(c);
                any = true;
            }
        EXPECT_TRUE(any) << s.address;
    }
    // With no built-in servers the loop above would have passed without checking a thing.
    EXPECT_GT(builtIn, 0u);
    for (const char* pill : {"Бед Варс", "Скай Варс", "Скайблок", "Мини-игры", "PVP", "Анархия", "Выживание"}) {
        // The position of the label is its category number, the same number that inCategory took
        // above.
        const auto at = std::find(kCategoryLabels.begin(), kCategoryLabels.end(), std::string_view(pill));
        // Has to stop the test here: the distance to end() would be one past the last category.
        ASSERT_NE(at, kCategoryLabels.end()) << pill;
        EXPECT_TRUE(used.count(static_cast<int>(at - kCategoryLabels.begin()))) << pill;
    }
}

// A frame with nothing new reads no status and sorts nothing; a status that
// lands, a new filter, order, favourite or list makes the rows again.
TEST(ServersShownRows, MadeAgainOnlyWhenWhatTheyComeFromChanged) {
    Catalogue c;
    c.all = {server("beta", "b.net"), server("alpha", "a.net"), server("gamma", "g.net")};
    // Counts status reads, which is how the test can tell rows that were kept from rows made again
    // with the same result.
    int lookups = 0;
    const StatusLookup lookup = [&](const std::string& a) {
        ++lookups;
        return c.lookup()(a);
    };
    ShownRows rows;
    // The key stands for the data: change counters for the list, the favourites and the statuses,
    // besides the filter and the sort mode. An update with an unchanged key reads no status, so a
    // caller that changes the data must change the key too, or the old rows stay.
    ShownRows::Key key{1, 1, 1, Filter{}, 0};
    std::set<std::string> favs;
    EXPECT_TRUE(rows.update(c.all, key, favs, lookup));
    EXPECT_EQ(names(rows.rows()), (std::vector<std::string>{"beta", "alpha", "gamma"}));
    // One read for each of the three servers.
    EXPECT_EQ(lookups, 3);
    EXPECT_FALSE(rows.update(c.all, key, favs, lookup));
    EXPECT_EQ(lookups, 3);

    // Gamma is now the only server with a status, so the online filter leaves it alone in the
    // list.
    c.statuses["g.net"] = online(4, 20);
    key.filter.onlineOnly = true;
    key.statuses = 2;
    EXPECT_TRUE(rows.update(c.all, key, favs, lookup));
    ASSERT_EQ(names(rows.rows()), (std::vector<std::string>{"gamma"}));
    EXPECT_EQ(rows.rows()[0].status->playersOnline, 4);

    key.filter.onlineOnly = false;
    key.sortMode = 3;
    EXPECT_TRUE(rows.update(c.all, key, favs, lookup));
    EXPECT_EQ(names(rows.rows()), (std::vector<std::string>{"alpha", "beta", "gamma"}));
    // Pins gamma in spite of the capital letter. The sort mode is still by name, so alpha and beta
    // follow in that order.
    favs = favoriteSet({"G.net"});
    ++key.favoritesGen;
    EXPECT_TRUE(rows.update(c.all, key, favs, lookup));
    EXPECT_EQ(names(rows.rows()), (std::vector<std::string>{"gamma", "alpha", "beta"}));
    key.filter.search = "ALP";
    EXPECT_TRUE(rows.update(c.all, key, favs, lookup));
    EXPECT_EQ(names(rows.rows()), (std::vector<std::string>{"alpha"}));

    // another list: the rows point into it, not into the one before
    const std::vector<Server> other = {server("alpine", "alp.net")};
    // The search for "ALP" is still set and "alpine" passes it, so the one row left must come from
    // the new list.
    ++key.serversGen;
    EXPECT_TRUE(rows.update(other, key, favs, lookup));
    ASSERT_EQ(rows.rows().size(), 1u);
    // Compares addresses, not contents: a row refers to the caller's list, which has to stay alive
    // as long as the rows are used.
    EXPECT_EQ(rows.rows()[0].server, &other[0]);
    const int before = lookups;
    EXPECT_FALSE(rows.update(other, key, favs, lookup));
    EXPECT_EQ(lookups, before);
}

TEST(ServersRow, Texts) {
    Server s = server("A", "a.net");
    // Holds both kinds of line end. Each becomes two spaces, and no carriage return is left over.
    s.description = "первая\nвторая\r\nтретья";
    s.version = "1.8–1.21";
    EXPECT_EQ(motdLine(s, std::nullopt), "первая  вторая  третья");
    ServerStatus st = online(1, 1);
    EXPECT_EQ(motdLine(s, st), "первая  вторая  третья");  // an empty motd keeps the description
    st.motd = "Привет\nмир";
    EXPECT_EQ(motdLine(s, st), "Привет  мир");

    // The status names no version yet, so the one from the catalogue is shown.
    EXPECT_EQ(versionLine(s, st), "1.8–1.21");
    // The word and its blank are 7 code points but 13 bytes. Cutting at 28 code points leaves 21
    // of the x's; cutting at 28 bytes would leave 15.
    st.version = std::string("Версия ") + std::string(30, 'x');
    EXPECT_EQ(versionLine(s, st), "Версия " + std::string(21, 'x'));  // 28 code points
    // One code point here is two bytes in UTF-8, so a cut by bytes would split the letter.
    EXPECT_EQ(cutCodePoints("ёж", 1), "ё");

    // An unknown ping shows a word instead of a negative number.
    EXPECT_EQ(pingText(-1), "онлайн");
    EXPECT_EQ(pingText(42), "42 мс");
    // Both sides of each limit: 0 to 79, 80 to 159, and 160 upwards, with an unknown ping in a
    // slot of its own.
    for (auto [ping, slot] : std::vector<std::pair<int, int>>{{-1, 8}, {0, 14}, {79, 14}, {80, 15}, {159, 15}, {160, 16}})
        EXPECT_EQ(pingColourSlot(ping), slot) << ping;
}

TEST(ServersJoin, AddressSplitsIntoHostAndPort) {
    struct Case {
        const char* address;
        const char* host;
        int port;
    };
    // The port is read leniently: blanks, a plus sign and trailing letters are passed over. When
    // no number can be read, or it is too large, the whole text stays the host and the port is
    // 25565, Minecraft's default.
    for (const Case& c : {Case{"mc.example.net:25570", "mc.example.net", 25570},
                          Case{"mc.example.net", "mc.example.net", 25565},
                          Case{"mc.example.net:abc", "mc.example.net:abc", 25565},
                          Case{"mc.example.net:25570abc", "mc.example.net", 25570},
                          Case{"mc.example.net: +25570", "mc.example.net", 25570},
                          Case{"mc.example.net:", "mc.example.net:", 25565},
                          Case{"mc.example.net:99999999999", "mc.example.net:99999999999", 25565}}) {
        const HostPort hp = splitAddress(c.address);
        EXPECT_EQ(hp.host, c.host) << c.address;
        EXPECT_EQ(hp.port, c.port) << c.address;
    }
}

TEST(ServersJoin, RequestsAndTheRememberedInstance) {
    const Server s = server("A", "mc.example.net:25570");
    // The version comes from the caller, because a vanilla join has no instance to take it from.
    const LaunchRequest v = vanillaJoin(s, "1.16.5");
    EXPECT_EQ(v.instanceId, "Vanilla");
    EXPECT_EQ(v.instanceName, "Vanilla");
    EXPECT_EQ(v.mcVersion, "1.16.5");
    EXPECT_EQ(v.loader, LoaderType::Vanilla);
    EXPECT_EQ(v.serverHost, "mc.example.net");
    EXPECT_EQ(v.serverPort, 25570);
    EXPECT_FALSE(v.verifyFiles);

    Instance inst;
    inst.id = "abc";
    inst.name = "Фабрика";
    inst.mcVersion = "1.20.1";
    inst.loaderType = "fabric";
    inst.loaderVersion = "0.15.11";
    // Here version and loader come from the instance, whose loader name is turned into the enum
    // value. The address has no port, so 25565 is filled in.
    const LaunchRequest r = instanceJoin(server("B", "host"), inst);
    EXPECT_EQ(r.instanceId, "abc");
    EXPECT_EQ(r.instanceName, "Фабрика");
    EXPECT_EQ(r.mcVersion, "1.20.1");
    EXPECT_EQ(r.loader, LoaderType::Fabric);
    EXPECT_EQ(r.loaderVersion, "0.15.11");
    EXPECT_EQ(r.serverHost, "host");
    EXPECT_EQ(r.serverPort, 25565);
    // The join leaves the profile open instead of picking one.
    EXPECT_TRUE(r.profileId.empty());

    using nlohmann::json;
    // The stored value can have any JSON shape. Null, an array, a number under the address or a
    // key in other letters all mean that no instance is remembered.
    EXPECT_FALSE(rememberedInstance(json(), "a"));
    EXPECT_FALSE(rememberedInstance(json::array({"a"}), "a"));
    EXPECT_FALSE(rememberedInstance(json{{"a", 5}}, "a"));
    EXPECT_FALSE(rememberedInstance(json{{"A", "x"}}, "a"));  // the address exactly as listed
    EXPECT_EQ(rememberedInstance(json{{"a", "x"}}, "a"), "x");
    // A value that is not an object is replaced by a new one, so a damaged setting repairs itself
    // on the next choice.
    EXPECT_EQ(remember(json("broken"), "a", "Vanilla"), (json{{"a", "Vanilla"}}));
    // The number under "a" is overwritten, while the entry of the other server survives.
    EXPECT_EQ(remember(json{{"b", "y"}, {"a", 1}}, "a", "x"), (json{{"a", "x"}, {"b", "y"}}));
}

TEST(ServersJoin, NewServerFromTheDialog) {
    const Server named = newServer("  Мой  ", "  mc.friend.net:25570 ");
    EXPECT_EQ(named.name, "Мой");
    EXPECT_EQ(named.address, "mc.friend.net:25570");
    const Server unnamed = newServer(" ", "mc.friend.net");
    // A name of blanks counts as none, and one is made from the address.
    EXPECT_EQ(unnamed.name, mc::servers::displayName("", "mc.friend.net"));
    EXPECT_FALSE(unnamed.name.empty());
}

// The add-server dialog takes a port of 1 to 65535 only, and an address needs a host.
TEST(ServersJoin, TheDialogRefusesPortsOutsideTheRange) {
    const std::string badPort = "Порт должен быть числом от 1 до 65535";
    struct Case {
        std::string address;
        std::string error;
    };
    // Stricter than splitAddress, which takes "25570abc" as a port while the dialog refuses it.
    // Leading zeros are allowed, so 025565 passes, but 00000 is still zero. The number with twenty
    // nines does not fit 64 bits and must be refused, not wrapped round. Several colons without
    // brackets are accepted only as a bare IPv6 address, as in "::1"; a port after IPv6 needs the
    // brackets, and the brackets take nothing but IPv6.
    const Case cases[] = {
        {"mc.friend.net", ""},
        {"mc.friend.net:1", ""},
        {"mc.friend.net:25565", ""},
        {"mc.friend.net:65535", ""},
        {" mc.friend.net:025565 ", ""},
        {"mc.friend.net:0", badPort},
        {"mc.friend.net:00000", badPort},
        {"mc.friend.net:65536", badPort},
        {"mc.friend.net:99999999999999999999", badPort},
        {"mc.friend.net:-1", badPort},
        {"mc.friend.net:+25565", badPort},
        {"mc.friend.net:abc", badPort},
        {"mc.friend.net:25565abc", badPort},
        {"mc.friend.net: 25565", badPort},
        {"mc.friend.net:", badPort},
        {"", "Укажите адрес сервера"},
        {"   ", "Укажите адрес сервера"},
        {":25565", "Укажите адрес сервера"},
        {"[::1]:25565", ""},
        {"[::1]", ""},
        {"::1", ""},
        {"[::1]:0", badPort},
        {"[::1]:65536", badPort},
        {"[]:25565", "Укажите адрес сервера"},
        {"[::1", "Неверный адрес сервера: нет закрывающей скобки «]»"},
        {"[::1]x", "Неверный адрес сервера: после «]» может стоять только «:порт»"},
        // what no status query would take is refused, whatever part of it is at fault
        {"127.0.0.1::25565", "Неверный адрес сервера"},
        {"mc.friend.net::25565", "Неверный адрес сервера"},
        {"a:b:c", "Неверный адрес сервера"},
        {"[mc.friend.net]:25565", "Неверный адрес сервера"},
        {"[127.0.0.1]", "Неверный адрес сервера"},
        {"mc friend.net", "Неверный адрес сервера"},
        {"user@mc.friend.net", "Неверный адрес сервера"},
        {"mc.friend.net/path", "Неверный адрес сервера"},
        {"2001:db8::1", ""},
        {"[2001:db8::1]:25565", ""},
    };
    // The quotes in the message make blanks around a failing address visible.
    for (const Case& c : cases) EXPECT_EQ(addressError(c.address), c.error) << "'" << c.address << "'";
}

// A query that holds every request until released.
struct HeldQueries {
    // Guards every field below, which pool threads write while the test reads.
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int running = 0, peak = 0;
    std::vector<std::string> asked;
    StatusRequests::Query query() {
        // The returned function keeps a pointer to this object, so tests declare it before the
        // requests that use it.
        return [this](const std::string& a) {
            std::unique_lock lock(m);
            asked.push_back(a);
            // Counts itself first and then raises the peak, so the peak is the highest number held
            // at one moment.
            peak = std::max(peak, ++running);
            // Wakes waitRunning, which waits on the same condition variable for the count to
            // change.
            cv.notify_all();
            // Waiting gives up the mutex; without that a second query could not get in, and the
            // peak would stay at 1.
            cv.wait(lock, [&] { return open; });
            --running;
        };
    }
    bool waitRunning(int n) {
        std::unique_lock lock(m);
        // Wants exactly n, and gives false after ten seconds.
        return cv.wait_for(lock, 10s, [&] { return running == n; });
    }
    void release() {
        std::lock_guard lock(m);
        // Stays open from then on, so queries made after the release return without waiting.
        open = true;
        cv.notify_all();
    }
};

TEST(ServersStatusRequests, AnUnknownStatusIsAskedAgainOnceItIsStale) {
    // A fixed time instead of the clock, so the ages below are exact to the millisecond.
    const std::int64_t now = 1'700'000'000'000;
    auto status = [&](bool online, bool unknown, std::int64_t age) {
        ServerStatus st;
        st.online = online;
        st.unknown = unknown;
        st.checkedAtMs = now - age;
        return std::optional<ServerStatus>(st);
    };
    struct Case {
        std::optional<ServerStatus> status;
        bool asks;
    };
    // The freshness limit itself counts as stale: one millisecond less does not ask, the limit
    // does. Definite answers, online or offline, are not asked again here even at ten times the
    // limit.
    for (const Case& c : {Case{std::nullopt, true},
                          Case{status(false, true, 0), false},
                          Case{status(false, true, mc::servers::kStatusFreshMs - 1), false},
                          Case{status(false, true, mc::servers::kStatusFreshMs), true},  // the network may be back
                          Case{status(false, false, 10 * mc::servers::kStatusFreshMs), false},
                          Case{status(true, false, 10 * mc::servers::kStatusFreshMs), false}})
        EXPECT_EQ(wantsStatus(c.status, now), c.asks)
            << (c.status ? std::to_string(now - c.status->checkedAtMs) : "none");
}

TEST(ServersStatusRequests, AtMostTwelveOutAndEachAddressOnce) {
    HeldQueries held;
    std::atomic<std::int64_t> now{1000};
    auto req = StatusRequests::create(held.query(), [&] { return now.load(); });
    int queued = 0;
    // Adds 1 for each accepted request. Of the 20 addresses s0 to s11 get a place, and s12 to s19
    // are turned away.
    for (int i = 0; i < 20; ++i) queued += req->request("s" + std::to_string(i));
    EXPECT_EQ(queued, kMaxInFlight);
    EXPECT_EQ(req->inFlight(), kMaxInFlight);
    EXPECT_FALSE(req->request("s0"));  // already out
    // A refusal leaves no trace, or the server could not be asked once a place is free.
    EXPECT_FALSE(req->requested("s15"));

    // All accepted queries must be waiting at the same time, or the peak checked below would say
    // nothing about the limit.
    ASSERT_TRUE(held.waitRunning(kMaxInFlight));
    held.release();
    ASSERT_TRUE(test::drainMainUntil([&] { return req->inFlight() == 0; }, 10s));
    EXPECT_EQ(held.peak, kMaxInFlight);
    // the rest are asked once a place is free; the answered ones are not asked again
    EXPECT_TRUE(req->request("s15"));
    // Already answered, and the clock has not moved since.
    EXPECT_FALSE(req->request("s0"));
    // an answer that left the status cache is asked for again, but not at once
    now += StatusRequests::kRetryMs;
    // The clock has moved by exactly the retry time, so reaching the limit is enough.
    EXPECT_TRUE(req->request("s0"));
    ASSERT_TRUE(test::drainMainUntil([&] { return req->inFlight() == 0; }, 10s));
    std::lock_guard lock(held.m);
    EXPECT_EQ(std::count(held.asked.begin(), held.asked.end(), "s0"), 2);
    // The first twelve, then s15, then s0 a second time: 12 + 1 + 1 = 14. The refused attempts
    // never reached the query.
    EXPECT_EQ(held.asked.size(), 14u);
}

TEST(ServersStatusRequests, ATaskOutlivesItsPage) {
    HeldQueries held;
    // Watches the record without keeping it alive, so expired() tells when its last owner has let
    // go.
    std::weak_ptr<StatusRequests> weak;
    {
        // The only strong reference the test holds. It ends with the block, as it does when the
        // user leaves the page during a query.
        auto req = StatusRequests::create(held.query());
        weak = req;
        ASSERT_TRUE(req->request("a"));
    }
    EXPECT_FALSE(weak.expired());  // the running task holds the record
    // The query cannot finish before this, so the check above is not a matter of timing.
    held.release();
    ASSERT_TRUE(test::drainMainUntil([&] { return weak.expired(); }, 10s));
    // expired() orders nothing: the lock makes the task's writes visible before held goes
    std::lock_guard lock(held.m);
    EXPECT_EQ(held.asked, std::vector<std::string>{"a"});
}

} // namespace
} // namespace mc::pages::servers
