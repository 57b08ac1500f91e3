/*
 * Runs a JSON settings store against real files and checks memory, disk and log together. The
 * fixture gives each of its tests its own data directory; a typical test writes raw text, loads a
 * store from it, changes keys through typed or raw sets, saves, and reads the file back. The dirty
 * flag links these steps: a set that changes a value raises it, a successful save lowers it, and a
 * failed save leaves it up so that a later saveIfDirty tries again. The last tests cover saves
 * from many threads, a full disk, and the messages users get when a save fails.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <barrier>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/files/background_writer.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/files/save_failures.h"
#include "core/files/settings.h"
#include "support/full_disk.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Begins with the closing bracket of whatever precedes the level in a log line, so the search
// doesn't depend on that varying part.
const char* const corruptedLine = "] [WARN] [settings] Corrupted settings, starting fresh: ";

// Member order matters: data is constructed before file, so the temporary data directory is
// already in place when settingsFile() is asked for the path.
class SettingsTest : public ::testing::Test {
protected:
    mc::test::TempDataDir data;
    fs::path file = mc::paths::settingsFile();

    // The marker text keeps an absent file distinct from an empty one in a failed comparison.
    std::string fileText() const { return mc::util::readFile(file).value_or("<missing>"); }
    void writeFile(const std::string& text) { mc::test::writeTextFile(file, text); }
};

TEST_F(SettingsTest, TypedReadsConvertAcceptedKindsOnly) {
    writeFile(R"({"str": "true", "yes": true, "no": false, "pos": 3.9, "neg": -3.9, "two": 2,
                  "nul": null, "text": "Привет", "big": 4294967297, "huge": 1e20, "tiny": -1e20,
                  "arr": [1], "obj": {}})");
    mc::Settings s;
    s.load(file);

    // Each unreadable value is tried with a fallback that a wrong conversion could not produce.
    // Here both fallbacks are tried, which shows that the caller's value comes back and not a
    // fixed false.
    EXPECT_FALSE(s.get<bool>("str", false));  // a string never reads as bool
    EXPECT_TRUE(s.get<bool>("str", true));
    EXPECT_TRUE(s.get<bool>("yes", false));
    // A number is not a bool either: had 2 been converted as non-zero, this would be true instead
    // of the fallback.
    EXPECT_FALSE(s.get<bool>("two", false));
    EXPECT_TRUE(s.get<bool>("nul", true));

    EXPECT_EQ(s.get<int>("yes", 7), 1);
    EXPECT_EQ(s.get<int>("no", 7), 0);
    // Fractions are cut towards zero, not rounded or floored: 3.9 gives 3 and -3.9 gives -3.
    EXPECT_EQ(s.get<int>("pos", 0), 3);
    EXPECT_EQ(s.get<int>("neg", 0), -3);
    EXPECT_EQ(s.get<int>("two", 0), 2);
    EXPECT_EQ(s.get<int>("big", 0), 1);  // low 32 bits
    // A floating value outside the int range clamps to the nearer limit, whereas the integer above
    // wraps: 4294967297 is 2^32 + 1, which leaves 1.
    EXPECT_EQ(s.get<int>("huge", 0), INT_MAX);
    EXPECT_EQ(s.get<int>("tiny", 0), INT_MIN);
    EXPECT_EQ(s.get<int>("nul", 7), 7);
    EXPECT_EQ(s.get<int>("str", 7), 7);
    EXPECT_EQ(s.get<int>("arr", 7), 7);
    EXPECT_EQ(s.get<int>("missing", 7), 7);

    EXPECT_EQ(s.get<float>("two", 0.5f), 2.0f);
    EXPECT_EQ(s.get<float>("pos", 0.5f), 3.9f);
    EXPECT_EQ(s.get<float>("yes", 0.5f), 1.0f);
    EXPECT_EQ(s.get<float>("nul", 0.5f), 0.5f);
    EXPECT_EQ(s.get<float>("text", 0.5f), 0.5f);

    EXPECT_EQ(s.get<std::string>("text", "d"), "Привет");
    EXPECT_EQ(s.get<std::string>("yes", "d"), "d");
    EXPECT_EQ(s.get<std::string>("nul", "d"), "d");

    EXPECT_EQ(s.get("obj"), json::object());
    // The untyped read gives null both for a stored null and for an absent key, so callers can't
    // tell the two apart this way.
    EXPECT_EQ(s.get("nul"), json(nullptr));
    EXPECT_EQ(s.get("missing"), json(nullptr));
    EXPECT_FALSE(s.isDirty());
}

TEST_F(SettingsTest, UnchangedTypedSetLeavesStoreClean) {
    const std::string original = R"({"n": 5.0, "s": "x", "b": true, "f": 0.5})";
    writeFile(original);
    mc::Settings s;
    s.load(file);

    s.set<int>("n", 5);  // 5 equals 5.0
    s.set<std::string>("s", "x");
    s.set<bool>("b", true);
    s.set<float>("f", 0.5f);
    EXPECT_FALSE(s.isDirty());
    s.saveIfDirty();
    // The one-line text and the spelling 5.0 survive only if nothing was written, since a save
    // would lay the object out over several lines.
    EXPECT_EQ(fileText(), original);

    s.set("s", json("x"));  // the raw form always marks the store
    EXPECT_TRUE(s.isDirty());

    // Lowers the flag first, so that the next check can only be raised by the change from 5 to 6.
    s.saveIfDirty();
    EXPECT_FALSE(s.isDirty());
    s.set<int>("n", 6);
    EXPECT_TRUE(s.isDirty());
    EXPECT_EQ(s.get<int>("n", 0), 6);
}

TEST_F(SettingsTest, SaveWritesPrettyUtf8WithoutTrailingNewline) {
    mc::Settings s;
    s.load(file);
    s.save();
    EXPECT_EQ(fileText(), "{}");

    s.set<float>("scale", 0.1f);
    s.set<std::string>("name", "Мир");
    s.set<int>("count", 3);
    s.set("list", json::array());
    s.set("map", json{{"k", json::object()}});
    s.save();
    // Keys come out sorted, not in the order they were set, because the default nlohmann object is
    // an ordered map. The float is stored as a double, so 0.1f appears as 0.10000000149011612;
    // narrowing that on reading gives exactly 0.1f again.
    EXPECT_EQ(fileText(),
              "{\n"
              "  \"count\": 3,\n"
              "  \"list\": [],\n"
              "  \"map\": {\n"
              "    \"k\": {}\n"
              "  },\n"
              "  \"name\": \"Мир\",\n"
              "  \"scale\": 0.10000000149011612\n"
              "}");

    mc::Settings again;
    again.load(file);
    EXPECT_EQ(again.get<float>("scale", 0), 0.1f);
}

TEST_F(SettingsTest, InvalidUtf8DoesNotStopSave) {
    mc::Settings s;
    s.load(file);
    // The byte 0xff can't occur in UTF-8, and the JSON library's default strict dump throws on it.
    // The save must replace it with U+FFFD, bytes EF BF BD, so that one bad string doesn't block
    // the other keys.
    s.set<std::string>("bad", std::string("ok\xff", 3));
    s.set<int>("other", 1);
    EXPECT_NO_THROW(s.save());
    const json saved = json::parse(fileText());
    EXPECT_EQ(saved["bad"], "ok\xEF\xBF\xBD");
    EXPECT_EQ(saved["other"], 1);
}

TEST_F(SettingsTest, FileIsOwnerOnly) {
    writeFile(R"({"token": "old"})");
    // Starts from a file others can read, so the save has to narrow the mode of an existing file;
    // the second half removes the file and checks one created anew.
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    mc::Settings s;
    s.load(file);
    s.set<std::string>("token", "secret");
    s.save();
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    fs::remove(file);
    // Nothing has changed since the last save, yet the file comes back: save() writes regardless
    // of the dirty flag, unlike saveIfDirty().
    s.save();
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file stays behind.
    for (const auto& e : fs::directory_iterator(data.path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// Covers valid JSON that isn't an object, values the parser refuses, and broken syntax. All end
// alike: the bytes move unchanged to the .damaged name, the store becomes empty and clean, and the
// log gives a reason.
TEST_F(SettingsTest, DamagedOrForeignFilesAreKeptAsideAndStartEmpty) {
    struct Case {
        std::string content;
        const char* reason;
    } cases[] = {
        {"[1, 2]", "not an object but array"},
        {"\"just text\"", "not an object but string"},
        {"42", "not an object"},
        {"null", "not an object"},
        {"1e999", "number overflow"},
        {std::string(100000, '[') + std::string(100000, ']'), "nesting deeper than"},
        {R"({"a": 1,})", "parse error at byte"},
        {"", "parse error at byte"},
        {"// note\n{}", "parse error at byte"},
        {"{\"a\": \"\xff\"}", "parse error at byte"},
        {R"({"token": "secret-value", oops})", "parse error at byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.content));
        // Clears the copy left by the previous case, so the one checked below must come from this
        // load.
        fs::remove(file.string() + ".damaged");
        writeFile(c.content);
        const std::size_t logBefore = data.readLog().size();
        mc::Settings s;
        s.set<int>("stale", 1);  // replaced by the load
        s.saveIfDirty();         // no path yet: nothing written
        s.load(file);
        // Some cases hold a valid "a" before the error; nothing parsed up to that point may leak
        // into the store.
        EXPECT_EQ(s.get("a"), json(nullptr));
        EXPECT_EQ(s.get("stale"), json(nullptr));
        EXPECT_FALSE(s.isDirty());
        // Kept beside for the user before any save can replace it.
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(mc::util::readFile(file.string() + ".damaged").value_or("<missing>"), c.content);

        // All cases share one log, so only the text past its earlier length belongs to this case.
        const std::string added = data.readLog().substr(logBefore);
        EXPECT_NE(added.find(corruptedLine), std::string::npos) << added;
        EXPECT_NE(added.find(c.reason), std::string::npos) << added;
        EXPECT_NE(added.find("launcher_settings.json.damaged"), std::string::npos) << added;
        // The position only: the parser's excerpt could quote a secret.
        EXPECT_EQ(added.find("secret"), std::string::npos) << added;
        EXPECT_EQ(added.find("last read"), std::string::npos) << added;
        s.save();
        EXPECT_EQ(fileText(), "{}");
    }
}

TEST_F(SettingsTest, MissingFileStartsEmptySilently) {
    mc::Settings s;
    s.set<int>("kept", 4);
    s.load(file);
    EXPECT_EQ(s.get<int>("kept", 0), 4);  // nothing read, nothing replaced
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(data.readLog(), "");
}

TEST_F(SettingsTest, SaveWithoutPathWritesNothing) {
    mc::Settings s;
    s.set<int>("a", 1);
    s.save();
    // Without a path, save() still lowers the flag, so the change counts as handled though no file
    // exists.
    EXPECT_FALSE(s.isDirty());
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(SettingsTest, ResetKeepingKeepsListedKeysAndSavesAtOnce) {
    writeFile(R"({"a": 1, "b": [2], "c": {"x": 3}})");
    mc::Settings s;
    s.load(file);
    // A listed key that isn't in the store is skipped, not added as null. The file is compared
    // without a further save call, so the reset must have written it itself.
    s.resetKeeping({"c", "missing", "a"});
    EXPECT_FALSE(s.isDirty());
    EXPECT_EQ(json::parse(fileText()), json::parse(R"({"a": 1, "c": {"x": 3}})"));
    EXPECT_EQ(s.get("b"), json(nullptr));

    s.resetKeeping({"nothing", "here"});
    EXPECT_EQ(fileText(), "{}");
}

TEST_F(SettingsTest, NotANumberNeverCountsAsChange) {
    mc::Settings s;
    s.load(file);
    s.set<float>("f", 1.5f);
    s.save();
    // NaN is unequal to everything, itself included, so a plain comparison would see a change at
    // every set; JSON has no way to write it either. The set is ignored and 1.5 stays.
    s.set<float>("f", std::numeric_limits<float>::quiet_NaN());
    EXPECT_FALSE(s.isDirty());
    EXPECT_EQ(s.get<float>("f", 0), 1.5f);
}

// Overlapping saves from many threads: an older snapshot must never be moved
// over a newer one, so the last value of every key survives on disk. The
// threads start together each trial so that their writes really overlap.
TEST_F(SettingsTest, OverlappingSavesKeepLatestValues) {
    mc::Settings s;
    s.load(file);
    constexpr int threads = 8, trials = 30, rounds = 3;
    for (int trial = 1; trial <= trials; ++trial) {
        // Declared before the pool and used by reference in the threads, so it must outlive them;
        // the joins below ensure that.
        std::barrier start(threads);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                const std::string key = "key" + std::to_string(t);
                start.arrive_and_wait();
                for (int i = 1; i <= rounds; ++i) {
                    // Values grow with trial and round, so a stale snapshot shows itself: after
                    // trial 2 each key must read 203, and 202 or 103 would mean an older save
                    // landed last.
                    s.set<int>(key, trial * 100 + i);
                    s.save();
                }
            });
        for (auto& th : pool) th.join();

        // A second store reads what reached the disk; s itself would give the right values even if
        // the file were stale.
        mc::Settings reread;
        reread.load(file);
        for (int t = 0; t < threads; ++t)
            ASSERT_EQ(reread.get<int>("key" + std::to_string(t), 0), trial * 100 + rounds)
                << "key" << t << " in trial " << trial;
    }
}

// Fills the file system that holds dir: writes until the disk says no.
void fillDisk(const fs::path& dir) {
    std::FILE* f = std::fopen((dir / "filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Unbuffered, so a full disk shows at once as a short fwrite instead of surfacing at a later
    // flush.
    std::setvbuf(f, nullptr, _IONBF, 0);
    const std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    // The file stays behind and keeps the space taken until the test removes it.
    std::fclose(f);
}

// A save on a full disk keeps the change to write again and says so: the
// user hears of it when it begins and when a save with new changes fails, not
// at every retry; once there is room the next save writes everything.
TEST_F(SettingsTest, AFailedSaveKeepsTheChangeAndTellsTheUser) {
    mc::test::TempDir t;
    // Declared after t, so it is destroyed first, before the directory that contains it.
    mc::test::SmallDisk disk(t / "disk", 64 * 1024);
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    std::vector<std::string> told;
    mc::savefail::setListener([&](const std::string& text) { told.push_back(text); });
    const std::string full = "Не удалось сохранить настройки: Недостаточно места на диске";

    mc::Settings s;
    const fs::path onDisk = t / "disk" / "launcher_settings.json";
    s.load(onDisk);
    s.set<std::string>("a", "1");
    ASSERT_TRUE(s.save());
    fillDisk(t / "disk");

    s.set<std::string>("b", "2");
    EXPECT_FALSE(s.save());
    EXPECT_TRUE(s.isDirty());
    EXPECT_EQ(told, std::vector<std::string>{full});
    EXPECT_EQ(mc::savefail::problem("settings"), full);
    // the frame loop's retries: no news
    s.saveInBackground();
    // Waits for the queued write to finish, so the count below includes the outcome of the
    // background attempt.
    ASSERT_TRUE(mc::BackgroundWriter::instance().flush(std::chrono::seconds(30)));
    s.saveIfDirty();
    EXPECT_EQ(told.size(), 1u);
    EXPECT_TRUE(s.isDirty());
    // a new change that cannot be written is news again
    s.set<std::string>("c", "3");
    EXPECT_FALSE(s.save());
    EXPECT_EQ(told, (std::vector<std::string>{full, full}));
    // The failed saves left the last good file whole: it still holds only the first key.
    EXPECT_EQ(json::parse(mc::util::readFile(onDisk).value()), json({{"a", "1"}}));

    fs::remove(t / "disk" / "filler");
    s.saveIfDirty();
    EXPECT_FALSE(s.isDirty());
    EXPECT_EQ(json::parse(mc::util::readFile(onDisk).value()), json({{"a", "1"}, {"b", "2"}, {"c", "3"}}));
    EXPECT_EQ(mc::savefail::problem("settings"), "");
    // Recovery isn't announced to the listener; it only clears the stored problem and adds an INFO
    // line to the log.
    EXPECT_EQ(told.size(), 2u);
    // The listener captures told by reference, so it is removed while that vector is still alive.
    mc::savefail::setListener({});

    const std::string log = data.readLog();
    std::size_t errors = 0;
    for (std::size_t at = log.find("[ERROR] [settings] Cannot write "); at != std::string::npos;
         at = log.find("[ERROR] [settings] Cannot write ", at + 1))
        ++errors;
    // Four attempts failed, two direct, one in the background and one through saveIfDirty, but
    // only the two that carried new changes are logged as errors.
    EXPECT_EQ(errors, 2u) << log;
    EXPECT_NE(log.find("[INFO] [settings] Settings written again after failed saves"), std::string::npos);
}

TEST(SaveFailures, TextsSayWhy) {
    // Three codes share the disk space message: no space left, quota exceeded and file too large.
    const std::vector<std::pair<int, std::string>> rows = {
        {ENOSPC, "Не удалось сохранить настройки: Недостаточно места на диске"},
        {EDQUOT, "Не удалось сохранить настройки: Недостаточно места на диске"},
        {EFBIG, "Не удалось сохранить настройки: Недостаточно места на диске"},
        {EIO, "Не удалось сохранить настройки: Ошибка ввода-вывода"},
        {EROFS, "Не удалось сохранить настройки: Диск доступен только для чтения"},
    };
    for (const auto& [e, text] : rows)
        EXPECT_EQ(mc::savefail::text("настройки", std::error_code(e, std::generic_category())), text) << e;
}

TEST(SettingsInstance, IsOneStore) {
    EXPECT_EQ(&mc::Settings::instance(), &mc::Settings::instance());
}

} // namespace
