// Every road that makes a thing of many files (clone, the pack installs, the
// archive imports, the world import) under every fault: a full disk, a read
// error, a cancel at each of its stages and after its end, the program closed
// (in time, and past its close bound), and the process killed. Afterwards the
// lists show the whole thing or nothing, nothing half-made is left on the disk
// after the next start's sweep, what was there before is intact, and the
// job's outcome and text say what happened.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/main_thread.h"
#include "core/base/text.h"
#include "core/files/files.h"
#include "core/files/hash.h"
#include "core/files/held.h"
#include "core/files/paths.h"
#include "core/files/staging.h"
#include "instances/instance_store.h"
#include "instances/leftovers.h"
#include "instances/worlds.h"
#include "launch/arg_file.h"
#include "mods/local_file.h"
#include "mods/modpacks.h"
#include "mods_helpers.h"
#include "rar4_writer.h"
#include "support/build_paths.h"
#include "support/fixture_server.h"
#include "support/full_disk.h"
#include "support/store_fixtures.h"
#include "support/test_env.h"

extern char** environ;

namespace mc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::FixtureRoute;
using Files = std::set<std::string>;

constexpr int kSmallFiles = 150;
// The tmpfs of the full-disk rows: a clone's source fits, a second copy does not.
constexpr std::size_t kDiskBytes = 4 << 20;
const std::string kSpoilt = "SPOILT-STORED-DATA-0123456789";

std::string noise(std::size_t n, unsigned seed) {
    std::mt19937 r(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(r());
    return s;
}

// The many files every thing holds: small ones and one that does not compress.
std::vector<std::pair<std::string, std::string>> payload(std::size_t bigBytes) {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < kSmallFiles; ++i) out.push_back({"data/f" + std::to_string(i) + ".txt", "file " + std::to_string(i)});
    out.push_back({"data/big.bin", noise(bigBytes, 3)});
    out.push_back({"options.txt", "fov:1"});  // a second top entry: a plain archive is not lifted out of "data"
    return out;
}

Files namesOf(const std::vector<std::pair<std::string, std::string>>& files, const std::string& prefix = {}) {
    Files out;
    for (const auto& [n, _] : files) out.insert(prefix + n);
    return out;
}

// Regular files and links below root (links marked "@"), relative.
Files filesBelow(const fs::path& root) {
    Files out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code tec;
        const std::string rel = it->path().lexically_relative(root).generic_string();
        if (it->is_symlink(tec)) out.insert(rel + "@");
        else if (it->is_regular_file(tec)) out.insert(rel);
    }
    return out;
}

// Anything below the data folder that an unfinished run leaves.
std::vector<std::string> halfMade(const fs::path& data) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (util::isStagingName(name) || name.find(".part") != std::string::npos || name.rfind("pack-", 0) == 0)
            out.push_back(it->path().lexically_relative(data).generic_string());
    }
    return out;
}

std::optional<Instance> listedInstance(const std::string& name) {
    for (const Instance& i : InstanceStore::instance().list())
        if (i.name == name) return i;
    return std::nullopt;
}

// The first entry of archive spoilt so that reading it fails its check.
void spoil(const fs::path& archive) {
    std::string bytes = *util::readFile(archive);
    const auto at = bytes.find(kSpoilt);
    ASSERT_NE(at, std::string::npos);
    bytes[at + 5] ^= 0x20;
    test::writeTextFile(archive, bytes);
}

void writeStoredZip(const fs::path& p, const std::vector<std::pair<std::string, std::string>>& entries) {
    ZipWriter w;
    ASSERT_TRUE(w.open(p));
    for (const auto& [name, bytes] : entries) ASSERT_TRUE(w.addBytes(name, bytes, 0));
    ASSERT_TRUE(w.finish());
}

// A stage of a road at which a cancel (or the close) comes; arm() gets the
// action to fire and installs it where the stage happens.
struct Stage {
    std::string name;
    std::function<void(std::function<void()> fire)> arm;
};

struct Road {
    std::string name;
    fs::path buildsIn;  // where its staging folder goes and the disk runs out
    std::function<void()> prepare;  // inputs and what was there before, in the fresh data folder
    std::function<void(const modpacks::Progress&, const CancelToken*)> run;
    std::function<std::optional<Files>()> listed;  // the thing's files as listed, or none
    Files whole;
    std::function<bool()> earlierIntact;
    std::string fullDiskText;
    // Makes a read fail in the middle; the guard it returns lives through the row.
    std::function<std::shared_ptr<void>()> breakRead;
    std::string readErrorText;
    bool keptWhenUnreadable = false;  // packs keep what arrived: done, warned with readErrorText
    std::vector<Stage> stages;
    std::vector<std::string> runnerArgs;  // road-runner's road and arguments
    std::function<void()> progressHook;   // set by a stage armed on the progress text
};

// Fires once a staging folder in dir has something in it, polled on a thread of its own.
struct StagingWatch {
    std::atomic<bool> stop{false};
    std::thread th;
    StagingWatch(const fs::path& dir, std::function<void()> fire) {
        th = std::thread([this, dir, fire] {
            while (!stop.load()) {
                std::error_code ec;
                for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
                    std::error_code ec2;
                    if (util::isStagingName(it->path().filename().string()) && !fs::is_empty(it->path(), ec2)) {
                        fire();
                        return;
                    }
                }
                std::this_thread::sleep_for(200us);
            }
        });
    }
    ~StagingWatch() {
        stop = true;
        th.join();
    }
};

Stage whileBuilding(const fs::path& dir, std::shared_ptr<std::unique_ptr<StagingWatch>> holder) {
    return {"while its files are written", [dir, holder](std::function<void()> fire) {
                *holder = std::make_unique<StagingWatch>(dir, std::move(fire));
            }};
}

struct Env {
    fs::path data;
    test::StoreServers* s = nullptr;
    fs::path work;
    fs::path game;  // the world road's game folder
    std::shared_ptr<std::unique_ptr<StagingWatch>> watch = std::make_shared<std::unique_ptr<StagingWatch>>();
    std::function<void()> onProgressText;  // fired on "Применение настроек сборки…"
};

Instance makeEarlierInstance() {
    Instance rec;
    rec.name = "Прежняя";
    const Instance made = InstanceStore::instance().create(rec);
    test::writeTextFile(made.gameDir() / "keep.txt", "kept");
    return made;
}

bool earlierInstanceIntact() {
    const auto e = listedInstance("Прежняя");
    return e && util::readFile(e->gameDir() / "keep.txt") == "kept";
}

std::optional<Files> instanceFiles(const std::string& name) {
    InstanceStore::instance().load();
    const auto i = listedInstance(name);
    if (!i) return std::nullopt;
    return filesBelow(i->gameDir());
}

// ---- the roads

Road cloneRoad(Env& env) {
    Road r;
    r.name = "clone";
    r.buildsIn = paths::instancesDir();
    const auto files = payload(1536 << 10);
    auto sourceId = std::make_shared<std::string>();
    r.prepare = [files, sourceId, &env] {
        makeEarlierInstance();
        Instance rec;
        rec.name = "Исходная";
        const Instance src = InstanceStore::instance().create(rec);
        *sourceId = src.id;
        for (const auto& [n, b] : files) test::writeTextFile(src.gameDir() / n, b);
        test::writeTextFile(src.gameDir() / "logs" / "latest.log", "log");
        test::writeTextFile(env.work / "outside" / "system.txt", "not the instance's");
        fs::create_directory_symlink(env.work / "outside", src.gameDir() / "linked");
    };
    r.run = [sourceId](const modpacks::Progress&, const CancelToken* cancel) {
        InstanceStore::instance().duplicate(*sourceId, "Копия", cancel);
    };
    r.listed = [] { return instanceFiles("Копия"); };
    r.whole = namesOf(files);
    r.whole.insert({"instance.json", "linked@"});
    r.earlierIntact = [files] {
        const auto src = instanceFiles("Исходная");
        return earlierInstanceIntact() && src && src->count("data/big.bin") && src->size() == files.size() + 3;
    };
    r.fullDiskText = "Недостаточно места на диске: сборка не скопирована";
    r.breakRead = [sourceId]() -> std::shared_ptr<void> {
        const fs::path file = paths::instanceDir(*sourceId) / "data" / "zz.bin";
        return std::shared_ptr<test::UnreadableFile>(new test::UnreadableFile(file), [file](test::UnreadableFile* f) {
            delete f;
            fs::remove(file);
        });
    };
    r.readErrorText = "Ошибка ввода-вывода: сборка не скопирована";
    r.stages = {whileBuilding(paths::instancesDir(), env.watch)};
    r.runnerArgs = {"clone", "@source"};
    return r;
}

// The pack's parts on the fixture CDN; the stages fire from its handlers.
struct PackParts {
    std::shared_ptr<std::function<void()>> onMod = std::make_shared<std::function<void()>>();
    std::shared_ptr<std::function<void()>> onIcon = std::make_shared<std::function<void()>>();
};

void servePackParts(test::StoreServers& s, const PackParts& parts) {
    s.cdn.route("/m/a.jar", FixtureRoute{.handler = [f = parts.onMod](const httplib::Request&, httplib::Response& res) {
        if (*f) (*f)();
        res.set_content("jar a", "application/java-archive");
    }});
    s.cdn.route("/m/b.jar", FixtureRoute::ok("jar b"));
    s.cdn.route("/icon", FixtureRoute{.handler = [f = parts.onIcon](const httplib::Request&, httplib::Response& res) {
        if (*f) (*f)();
        res.set_content("GIF89a" + std::string(20, 'x'), "image/gif");
    }});
}

std::vector<Stage> packStages(Env& env, const PackParts& parts) {
    return {
        {"while its mods download", [on = parts.onMod](std::function<void()> fire) { *on = std::move(fire); }},
        {"while its overrides unpack", [&env](std::function<void()> fire) { env.onProgressText = std::move(fire); }},
        {"while its icon is fetched", [on = parts.onIcon](std::function<void()> fire) { *on = std::move(fire); }},
    };
}

Road mrpackRoad(Env& env) {
    Road r;
    r.name = "mrpack install";
    r.buildsIn = paths::instancesDir();
    const auto files = payload(5 << 20);
    PackParts parts;
    auto packBytes = std::make_shared<std::string>();
    auto make = [files, &env, packBytes](bool spoilt) {
        test::StoreServers& s = *env.s;
        json list = json::array();
        for (const char* m : {"a", "b"}) {
            const std::string body = std::string("jar ") + m;
            list.push_back({{"path", std::string("mods/") + m + ".jar"},
                            {"downloads", {s.cdn.url(std::string("/m/") + m + ".jar")}},
                            {"hashes", {{"sha1", hash::sha1Hex(body)}}}});
        }
        const json index = {{"formatVersion", 1}, {"name", "Пак"}, {"files", list},
                            {"dependencies", {{"minecraft", "1.20.1"}}}};
        std::vector<std::pair<std::string, std::string>> entries{{"modrinth.index.json", index.dump()}};
        for (const auto& [n, b] : files) entries.push_back({"overrides/" + n, b});
        if (spoilt) entries.push_back({"overrides/data/bad.txt", kSpoilt});
        writeStoredZip(env.work / "p.mrpack", entries);
        if (spoilt) spoil(env.work / "p.mrpack");
        *packBytes = *util::readFile(env.work / "p.mrpack");
        s.cdn.route("/p.mrpack", FixtureRoute::ok(*packBytes));
    };
    r.prepare = [make, parts, &env] {
        makeEarlierInstance();
        servePackParts(*env.s, parts);
        make(false);
    };
    r.run = [&env](const modpacks::Progress& progress, const CancelToken* cancel) {
        modpacks::installFromUrl(env.s->cdn.url("/p.mrpack"), "p.mrpack", "Пак", env.s->cdn.url("/icon"), progress,
                                 cancel);
    };
    r.listed = [] { return instanceFiles("Пак"); };
    r.whole = namesOf(files);
    r.whole.insert({"instance.json", "mods/a.jar", "mods/b.jar", "icon.gif"});
    r.earlierIntact = earlierInstanceIntact;
    r.fullDiskText = "Недостаточно места на диске: сборка не установлена";
    r.breakRead = [make]() -> std::shared_ptr<void> {
        make(true);
        return nullptr;
    };
    r.readErrorText = "Сборка установлена, но 1 файл(ов) архива не распаковалось: overrides/data/bad.txt: "
                      "Данные в архиве повреждены";
    r.keptWhenUnreadable = true;
    r.stages = packStages(env, parts);
    r.runnerArgs = {"install", "@pack-url"};
    return r;
}

Road curseRoad(Env& env) {
    Road r;
    r.name = "CurseForge install";
    r.buildsIn = paths::instancesDir();
    const auto files = payload(5 << 20);
    PackParts parts;
    auto make = [files, &env](bool spoilt) {
        test::StoreServers& s = *env.s;
        json answer = json::array();
        json manifestFiles = json::array();
        int id = 11;
        for (const char* m : {"a", "b"}) {
            const std::string body = std::string("jar ") + m;
            answer.push_back(test::curseFile(id, id + 100, m, std::string(m) + ".jar",
                                             s.cdn.url(std::string("/m/") + m + ".jar"), hash::sha1Hex(body),
                                             static_cast<std::int64_t>(body.size())));
            manifestFiles.push_back({{"projectID", id + 100}, {"fileID", id}, {"required", true}});
            ++id;
        }
        s.curse.route("/v1/mods/files", FixtureRoute::json(json{{"data", answer}}.dump()));
        const json manifest = {{"name", "Кф"}, {"minecraft", {{"version", "1.20.1"}}}, {"files", manifestFiles},
                               {"overrides", "overrides"}};
        std::vector<std::pair<std::string, std::string>> entries{{"manifest.json", manifest.dump()}};
        for (const auto& [n, b] : files) entries.push_back({"overrides/" + n, b});
        if (spoilt) entries.push_back({"overrides/data/bad.txt", kSpoilt});
        writeStoredZip(env.work / "cf.zip", entries);
        if (spoilt) spoil(env.work / "cf.zip");
    };
    r.prepare = [make, parts, &env] {
        makeEarlierInstance();
        servePackParts(*env.s, parts);
        make(false);
    };
    r.run = [&env](const modpacks::Progress& progress, const CancelToken* cancel) {
        modpacks::installFromArchive(env.work / "cf.zip", "Кф", env.s->cdn.url("/icon"), progress, cancel);
    };
    r.listed = [] { return instanceFiles("Кф"); };
    r.whole = namesOf(files);
    r.whole.insert({"instance.json", "mods/a.jar", "mods/b.jar", "icon.gif"});
    r.earlierIntact = earlierInstanceIntact;
    r.fullDiskText = "Недостаточно места на диске: сборка не установлена";
    r.breakRead = [make]() -> std::shared_ptr<void> {
        make(true);
        return nullptr;
    };
    r.readErrorText = "Сборка установлена, но 1 файл(ов) архива не распаковалось: overrides/data/bad.txt: "
                      "Данные в архиве повреждены";
    r.keptWhenUnreadable = true;
    r.stages = packStages(env, parts);
    return r;
}

// An archive imported as an instance: its own zip (with instance.json), a
// plain zip, a RAR.
Road archiveRoad(Env& env, const std::string& kind) {
    Road r;
    r.name = kind + " import";
    r.buildsIn = paths::instancesDir();
    const auto files = payload(5 << 20);
    const std::string file = kind == "own zip" ? "own.zip" : kind == "plain zip" ? "plain.zip" : "rarpack.rar";
    const std::string name = kind == "own zip" ? "Своя" : kind == "plain zip" ? "plain" : "rarpack";
    auto make = [files, &env, kind, file](bool spoilt) {
        std::vector<std::pair<std::string, std::string>> entries;
        if (kind == "own zip") entries.push_back({"instance.json", R"({"name":"Своя","mcVersion":"1.20.1"})"});
        for (const auto& e : files) entries.push_back(e);
        if (spoilt) entries.push_back({"data/bad.txt", kSpoilt});
        if (kind == "rar") {
            std::vector<test::RarEntry> rar;
            for (const auto& [n, b] : entries) rar.push_back({n, b});
            test::writeTextFile(env.work / file, test::rar4(rar));
        } else {
            writeStoredZip(env.work / file, entries);
        }
        if (spoilt) spoil(env.work / file);
    };
    r.prepare = [make] {
        makeEarlierInstance();
        make(false);
    };
    r.run = [&env, file](const modpacks::Progress& progress, const CancelToken* cancel) {
        modpacks::importArchive(env.work / file, progress, cancel);
    };
    r.listed = [name] { return instanceFiles(name); };
    r.whole = namesOf(files);
    r.whole.insert("instance.json");
    r.earlierIntact = earlierInstanceIntact;
    r.fullDiskText = "Недостаточно места на диске: архив не импортирован";
    r.breakRead = [make]() -> std::shared_ptr<void> {
        make(true);
        return nullptr;
    };
    r.readErrorText = "Не удалось распаковать 1 файл(ов) архива: data/bad.txt: Данные в архиве повреждены";
    // libarchive hands over a stored RAR entry whose check fails without a word.
    if (kind == "rar") r.breakRead = nullptr;
    r.stages = {
        {"as it starts unpacking", [&env](std::function<void()> fire) { env.onProgressText = std::move(fire); }},
        whileBuilding(paths::instancesDir(), env.watch),
    };
    r.runnerArgs = {"import", (env.work / file).string()};
    return r;
}

Road worldRoad(Env& env) {
    Road r;
    r.name = "world import";
    r.buildsIn = env.game / "saves";
    const auto files = payload(5 << 20);
    auto make = [files, &env](bool spoilt) {
        std::vector<std::pair<std::string, std::string>> entries{{"W/level.dat", "level"}};
        for (const auto& [n, b] : files) entries.push_back({"W/" + n, b});
        if (spoilt) entries.push_back({"W/data/bad.txt", kSpoilt});
        writeStoredZip(env.work / "W.zip", entries);
        if (spoilt) spoil(env.work / "W.zip");
    };
    r.prepare = [make, &env] {
        test::writeTextFile(env.game / "saves" / "Old" / "level.dat", "old");
        make(false);
    };
    r.run = [&env](const modpacks::Progress&, const CancelToken* cancel) {
        saves::importArchive(env.game, env.work / "W.zip", cancel);
    };
    r.listed = [&env]() -> std::optional<Files> {
        for (const auto& w : saves::list(env.game, false))
            if (w.folder == "W") return filesBelow(w.path);
        return std::nullopt;
    };
    r.whole = namesOf(files);
    r.whole.insert("level.dat");
    r.earlierIntact = [&env] {
        const auto worlds = saves::list(env.game, false);
        return std::any_of(worlds.begin(), worlds.end(), [](const auto& w) { return w.folder == "Old"; }) &&
               util::readFile(env.game / "saves" / "Old" / "level.dat") == "old";
    };
    r.fullDiskText = "Недостаточно места на диске: мир «W» не импортирован";
    r.breakRead = [make]() -> std::shared_ptr<void> {
        make(true);
        return nullptr;
    };
    r.readErrorText = "Архив повреждён: не удалось извлечь файлов мира «W»: 1";
    r.stages = {whileBuilding(env.game / "saves", env.watch)};
    r.runnerArgs = {"world", env.game.string(), (env.work / "W.zip").string()};
    return r;
}

// ---- running a row

struct Outcome {
    JobState state = JobState::Running;
    std::string message;
};

// Runs the road as a job, as the pages do. fireAt: the stage whose moment
// fires `fire` (none: fired before the start when cancelFirst).
Outcome runJob(Env& env, Road& road, const Stage* stage, const std::function<void(Job&)>& fire, bool cancelFirst,
               bool cancelAfter, bool close) {
    auto current = std::make_shared<std::atomic<Job*>>(nullptr);
    auto fired = std::make_shared<std::atomic<bool>>(false);
    auto fireNow = [current, fire, fired] {
        if (Job* j = current->load()) fire(*j);
        *fired = true;
    };
    if (stage) stage->arm(fireNow);
    std::atomic<bool> done{false};
    auto job = JobManager::instance().start(
        road.name,
        [&, current](Job& job) {
            current->store(&job);
            if (cancelFirst) job.cancel();
            const modpacks::Progress progress = [&env](const std::string& text, float) {
                if ((text == "Применение настроек сборки…" || text == "Распаковка архива…") && env.onProgressText)
                    env.onProgressText();
            };
            road.run(progress, job.cancelToken());
            // the cancel pressed as the work ends: it did its work
            if (cancelAfter) job.cancel();
        },
        [&](Job&) { done = true; });
    if (close) {
        // The program closes at the stage (fire cancelled every job there): the
        // close then gives them its bound.
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (!fired->load() && job->running() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(JobManager::instance().shutdown(120s));
    }
    EXPECT_TRUE(JobManager::instance().waitIdle(120s));
    EXPECT_TRUE(test::drainMainUntil([&] { return done.load(); }, 120s));
    env.watch->reset();
    env.onProgressText = nullptr;
    return {job->state(), job->message()};
}

// What the lists and the disk show after the row (and the next start's sweep).
// A done row says doneWarning (nothing by default).
void expectWholeOrNothing(const fs::path& data, Road& road, const Outcome& o, const std::string& failureText,
                          const std::string& doneWarning = "") {
    leftovers::removeUnfinished();
    EXPECT_EQ(halfMade(data), std::vector<std::string>{});
    const auto listed = road.listed();
    switch (o.state) {
    case JobState::Done:
        EXPECT_EQ(o.message, doneWarning);
        ASSERT_TRUE(listed) << "done, but not listed";
        EXPECT_EQ(*listed, road.whole);
        break;
    case JobState::Cancelled:
        EXPECT_EQ(o.message, "Отменено");
        EXPECT_FALSE(listed) << "cancelled, but listed";
        break;
    case JobState::Failed:
        // a read error may also name the file it met first
        EXPECT_TRUE(mc::util::endsWith(o.message, failureText)) << o.message;
        EXPECT_FALSE(listed) << "failed, but listed";
        break;
    default:
        ADD_FAILURE() << "still running";
    }
    EXPECT_TRUE(road.earlierIntact()) << "what was there before is gone";
}

using RoadMaker = std::function<Road(Env&)>;

const std::vector<std::pair<std::string, RoadMaker>>& roads() {
    static const std::vector<std::pair<std::string, RoadMaker>> list = {
        {"clone", cloneRoad},
        {"mrpack install", mrpackRoad},
        {"CurseForge install", curseRoad},
        {"own zip import", [](Env& e) { return archiveRoad(e, "own zip"); }},
        {"plain zip import", [](Env& e) { return archiveRoad(e, "plain zip"); }},
        {"RAR import", [](Env& e) { return archiveRoad(e, "rar"); }},
        {"world import", worldRoad},
    };
    return list;
}

const RoadMaker& roadNamed(const std::string& name) {
    for (const auto& [n, make] : roads())
        if (n == name) return make;
    throw std::out_of_range("no road " + name);
}

std::vector<std::string> roadNames() {
    std::vector<std::string> names;
    for (const auto& [n, _] : roads()) names.push_back(n);
    return names;
}

// A fresh data folder, servers and inputs for one row.
struct Row {
    test::TempDataDir data;
    test::TempDir work;
    std::optional<test::StoreServers> servers;
    Env env;
    Road road;
    Row(const RoadMaker& make) {
        servers.emplace();
        env.data = data.path();
        env.s = &*servers;
        env.work = work.path();
        env.game = data / "instances" / "game";
        InstanceStore::instance().load();
        road = make(env);
    }
};

// Each road is a test of its own: the roads share singletons, so only
// separate processes run them side by side.
class UnfinishedRoad : public ::testing::TestWithParam<std::string> {};

TEST_P(UnfinishedRoad, FullDiskAndReadErrorsLeaveNothingAndSayWhy) {
    const std::string& name = GetParam();
    const RoadMaker& make = roadNamed(name);
    for (const bool fullDisk : {true, false}) {
        SCOPED_TRACE(name + (fullDisk ? ": full disk" : ": read error"));
        Row row(make);
        if (!fullDisk && !row.road.breakRead) continue;
        std::optional<test::SmallDisk> disk;
        if (fullDisk) {
            disk.emplace(row.road.buildsIn, kDiskBytes);
            if (!disk->ok()) GTEST_SKIP() << disk->why();
        }
        row.road.prepare();
        std::shared_ptr<void> broken;
        if (!fullDisk) {
            broken = row.road.breakRead();
            if (auto* f = static_cast<test::UnreadableFile*>(name == "clone" ? broken.get() : nullptr); f && !f->ok())
                GTEST_SKIP() << f->why();
        }
        const Outcome o = runJob(row.env, row.road, nullptr, {}, false, false, false);
        const bool kept = !fullDisk && row.road.keptWhenUnreadable;
        EXPECT_EQ(o.state, kept ? JobState::Done : JobState::Failed) << o.message;
        broken.reset();
        expectWholeOrNothing(row.data.path(), row.road, o, fullDisk ? row.road.fullDiskText : row.road.readErrorText,
                             kept ? row.road.readErrorText : "");
    }
}

TEST_P(UnfinishedRoad, CancelAtEveryStageLeavesTheWholeThingOrNothing) {
    const std::string& name = GetParam();
    const RoadMaker& make = roadNamed(name);
    const std::size_t stages = Row(make).road.stages.size();
    // before the start, at each stage, and after the end
    for (std::size_t at = 0; at < stages + 2; ++at) {
        Row row(make);
        row.road.prepare();
        const bool first = at == 0, late = at == stages + 1;
        const Stage* stage = first || late ? nullptr : &row.road.stages[at - 1];
        SCOPED_TRACE(name + ": cancel " + (first ? "before the start" : late ? "after the end" : stage->name));
        const Outcome o =
            runJob(row.env, row.road, stage, [](Job& j) { j.cancel(); }, first, late, false);
        if (first) EXPECT_EQ(o.state, JobState::Cancelled);
        if (late) EXPECT_EQ(o.state, JobState::Done) << o.message;
        // A stage on a road's own files may come after the road has finished
        // on a fast machine: then it is done, whole.
        if (stage && stage->name != "while its files are written") EXPECT_EQ(o.state, JobState::Cancelled) << o.message;
        expectWholeOrNothing(row.data.path(), row.road, o, "");
    }
}

TEST_P(UnfinishedRoad, ClosingTheProgramMidWayCancelsAndRollsBack) {
    const std::string& name = GetParam();
    const RoadMaker& make = roadNamed(name);
    Row row(make);
    row.road.prepare();
    SCOPED_TRACE(name);
    // the close comes at the road's first stage
    const Outcome o = runJob(row.env, row.road, &row.road.stages.front(),
                             [](Job&) { JobManager::instance().cancelAll(); }, false, false, true);
    if (row.road.stages.front().name != "while its files are written") EXPECT_EQ(o.state, JobState::Cancelled);
    expectWholeOrNothing(row.data.path(), row.road, o, "");
}

// ---- in a process of its own: killed, or closed past its bound

pid_t spawnRunner(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::vector<std::string> all{test::roadRunnerBinary()};
    all.insert(all.end(), args.begin(), args.end());
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

bool stagingExists(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (util::isStagingName(it->path().filename().string())) return true;
    return false;
}

TEST_P(UnfinishedRoad, KilledOrClosedPastTheBoundLeavesOnlyWhatTheNextStartSweeps) {
    const std::string& name = GetParam();
    const RoadMaker& make = roadNamed(name);
    for (const char* mode : {"kill", "close"}) {
        Row row(make);
        if (row.road.runnerArgs.empty()) continue;
        SCOPED_TRACE(name + ": " + mode);
        row.road.prepare();
        std::vector<std::string> args{row.data.path().string(), mode};
        for (std::string a : row.road.runnerArgs) {
            if (a == "@source") a = listedInstance("Исходная")->id;
            if (a == "@pack-url") {
                // the mods never come: the process is in the middle of its install
                row.servers->cdn.route("/m/a.jar", FixtureRoute{.delay = 600s});
                a = row.servers->cdn.url("/p.mrpack");
            }
            args.push_back(a);
        }
        const pid_t pid = spawnRunner(args);
        ASSERT_GT(pid, 0);
        int status = 0;
        if (std::string(mode) == "kill") {
            const auto until = std::chrono::steady_clock::now() + 120s;
            while (!stagingExists(row.road.buildsIn) && ::waitpid(pid, &status, WNOHANG) == 0 &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(200us);
            ::kill(pid, SIGKILL);
        }
        ::waitpid(pid, &status, 0);
        // closed past its bound, the process ends with the job still running
        // and nothing freed under it (a sanitizer's report would fail it)
        if (std::string(mode) == "close")
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        const auto left = halfMade(row.data.path());
        // Killed, the install is caught in the middle. Closed, its own rollback
        // races the exit and may finish first: both ends are sound.
        if (name == "mrpack install" && std::string(mode) == "kill")
            EXPECT_FALSE(left.empty()) << "ended before its work";

        // The next start: the sweep, then the lists.
        InstanceStore::instance().load();
        const auto listed = row.road.listed();
        if (listed) EXPECT_EQ(*listed, row.road.whole);
        if (name == "mrpack install") EXPECT_FALSE(listed);
        leftovers::removeUnfinished();
        EXPECT_EQ(halfMade(row.data.path()), std::vector<std::string>{});
        EXPECT_EQ(row.road.listed(), listed);
        EXPECT_TRUE(row.road.earlierIntact());
        if (!left.empty())
            EXPECT_NE(row.data.readLog().find("Removed what an earlier run left unfinished"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(UnfinishedWork, UnfinishedRoad, ::testing::ValuesIn(roadNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string id;
                             for (const char c : info.param)
                                 if (std::isalnum(static_cast<unsigned char>(c))) id += c;
                             return id;
                         });

// An archive bound for a folder the user chose, its process killed while it is
// written: the next start removes the temporaries its record names and
// nothing else there; an earlier archive at the target stays whole.
TEST(UnfinishedWork, AKilledExportLeavesTheChosenFolderAsItWas) {
    for (const std::string kind : {"zip", "mrpack", "world"}) {
        SCOPED_TRACE(kind + " export");
        test::TempDataDir data;
        test::TempDir work;
        InstanceStore::instance().load();
        Instance rec;
        rec.name = "Источник";
        const Instance src = InstanceStore::instance().create(rec);
        const fs::path world = src.gameDir() / "saves" / "W";
        for (const auto& [n, b] : payload(24 << 20)) test::writeTextFile((kind == "world" ? world : src.gameDir()) / n, b);
        if (kind == "world") test::writeTextFile(world / "level.dat", "level");

        const fs::path chosen = work / "Выбранная папка";
        const fs::path target = chosen / "out.zip";
        test::writeTextFile(target, "an earlier archive");
        test::writeTextFile(chosen / "notes.txt", "the user's");
        // a name of the same form that no record of ours names
        const std::string lookAlike = ".other.zip.olvane-partial.tmp999999-0";
        test::writeTextFile(chosen / lookAlike, "not ours to judge");
        const Files before = filesBelow(chosen);

        auto partials = [&] {
            std::vector<std::string> out;
            for (const auto& f : filesBelow(chosen))
                if (f.rfind(".out.zip.olvane-partial.tmp", 0) == 0) out.push_back(f);
            return out;
        };
        const pid_t pid = spawnRunner({data.path().string(), "kill", "export", kind,
                                       kind == "world" ? world.string() : src.id, target.string()});
        ASSERT_GT(pid, 0);
        int status = 0;
        // killed once the writer's temporary and libzip's beside it are there (or at the bound)
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (partials().size() < 2 && ::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(200us);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        EXPECT_FALSE(partials().empty()) << "ended before its work";
        EXPECT_EQ(util::readFile(target), "an earlier archive");

        // The next start.
        leftovers::removeUnfinished();
        EXPECT_EQ(filesBelow(chosen), before);
        EXPECT_EQ(util::readFile(target), "an earlier archive");
        EXPECT_TRUE(filesBelow(data.path() / "temp" / "exports").empty()) << "records kept";
        EXPECT_NE(data.readLog().find("Removed what an earlier run left unfinished"), std::string::npos);
    }
}

// Every kind of temporary the roads make, each held by a process of its own
// that lives, is killed, or is another launcher sharing our folders (its
// instances folder a link to ours); beside each a user's thing of a similar
// name. The next start of this launcher removes exactly what a dead run of
// its own left; the other launcher's next start removes what it left.
TEST(UnfinishedWork, TheStartSweepJudgesTemporariesByWhoHoldsThem) {
    enum class Holder { Alive, Killed, OtherAlive, OtherKilled };
    const std::vector<std::pair<Holder, std::string>> holders = {
        {Holder::Alive, "its process alive"},
        {Holder::Killed, "its process killed"},
        {Holder::OtherAlive, "another launcher sharing the folder, alive"},
        {Holder::OtherKilled, "another launcher sharing the folder, killed"},
    };
    // the kinds, in the order the holder lists them
    const std::vector<std::string> kinds = {"an instance's staging folder", "a world's staging folder in a linked instance",
                                            "an archive's temporary in a chosen folder", "a mod update's part file",
                                            "an argument file", "a fetched pack"};
    for (const auto& [holder, holderName] : holders) {
        SCOPED_TRACE(holderName);
        test::TempDataDir data;
        test::TempDir work;
        const bool other = holder == Holder::OtherAlive || holder == Holder::OtherKilled;
        const bool killed = holder == Holder::Killed || holder == Holder::OtherKilled;
        const fs::path otherData = work / "other";
        const fs::path shared = work / "linked-game", chosen = work / "chosen";
        fs::create_directories(shared / "saves");
        fs::create_directories(chosen);
        fs::create_directories(paths::instancesDir());
        fs::create_directory_symlink(shared, paths::instancesDir() / "linked");
        if (other) {
            fs::create_directories(otherData);
            fs::create_directory_symlink(paths::instancesDir(), otherData / "instances");
        }
        // the user's things of similar names, and what each is
        const std::vector<std::pair<fs::path, std::string>> users = {
            {paths::instancesDir() / ".staging-keep" / "level.dat", "a folder"},
            {shared / "saves" / ".staging-mysave" / "level.dat", "a world kept under a dot name"},
            {chosen / ".out.zip.olvane-partial.tmp1-0", "a file"},
            {shared / "mods" / ".b.jar.update-x.part1-0", "a file"},
        };
        for (const auto& [p, text] : users) test::writeTextFile(p, text);

        const fs::path holderData = other ? otherData : data.path();
        const pid_t pid = spawnRunner({holderData.string(), "hold", (holderData / "instances" / "linked").string(),
                                       chosen.string()});
        ASSERT_GT(pid, 0);
        // never outlives the row, whatever fails (it shares our output)
        struct Reaper {
            pid_t pid;
            ~Reaper() {
                if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
            }
        } reaper{pid};
        int status = 0;
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (!fs::exists(holderData / "held-ready") && ::waitpid(pid, &status, WNOHANG) == 0 &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        const auto list = util::readFile(holderData / "held-ready");
        ASSERT_TRUE(list) << "the holder made nothing";
        std::vector<fs::path> made;
        for (std::size_t at = 0, nl; (nl = list->find('\n', at)) != std::string::npos; at = nl + 1)
            made.emplace_back(list->substr(at, nl - at));
        ASSERT_EQ(made.size(), kinds.size());
        if (killed) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            reaper.pid = -1;
        }

        // This launcher's next start.
        leftovers::removeUnfinished();
        argfile::removeStale();
        const bool ours = !other;
        for (std::size_t i = 0; i < made.size(); ++i) {
            std::error_code ec;
            EXPECT_EQ(fs::exists(fs::symlink_status(made[i], ec)), !(ours && killed)) << kinds[i] << ": " << made[i];
        }
        for (const auto& [p, text] : users) EXPECT_EQ(util::readFile(p), text) << p;
        EXPECT_NE(data.readLog().find("Left alone " + (paths::instancesDir() / ".staging-keep").string()),
                  std::string::npos);
        if (ours && killed) {
            EXPECT_FALSE(fs::exists(util::heldRecordsDir())) << "records kept";
        }

        if (!killed) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            reaper.pid = -1;
        }
        if (other) {
            // the other launcher's next start takes what its dead run left, and nothing of ours
            ASSERT_TRUE(paths::init(otherData));
            leftovers::removeUnfinished();
            argfile::removeStale();
            for (std::size_t i = 0; i < made.size(); ++i) {
                std::error_code ec;
                EXPECT_FALSE(fs::exists(fs::symlink_status(made[i], ec))) << kinds[i] << ": " << made[i];
            }
            for (const auto& [p, text] : users) EXPECT_EQ(util::readFile(p), text) << p;
            ASSERT_TRUE(paths::init(data.path()));
        }
    }
}

// A mod update whose new name is taken while the new file downloads: the old
// file, moved aside for the swap, is back under its name, the other file is
// untouched, and nothing of the update is left.
TEST(UnfinishedWork, AnUpdateThatCannotPlaceItsFilePutsTheOldOneBack) {
    test::TempDataDir data;
    test::FixtureServer srv;
    const fs::path mods = data / "instances" / "game" / "mods";
    test::writeTextFile(mods / "a-1.jar", "old");
    srv.route("/a-2.jar", FixtureRoute{.handler = [mods](const httplib::Request&, httplib::Response& res) {
        test::writeTextFile(mods / "a-2.jar", "the user's");
        res.set_content("new", "application/java-archive");
    }});
    mods::LocalFile f;
    f.path = mods / "a-1.jar";
    f.fileName = "a-1.jar";
    f.enabled = true;
    f.hasUpdate = true;
    f.updateUrl = srv.url("/a-2.jar");
    f.updateFileName = "a-2.jar";
    EXPECT_EQ(test::errorOf([&] { f.applyUpdate(); }), "Файл с таким именем уже есть: a-2.jar");
    EXPECT_EQ(filesBelow(mods), (Files{"a-1.jar", "a-2.jar"}));
    EXPECT_EQ(util::readFile(mods / "a-1.jar"), "old");
    EXPECT_EQ(util::readFile(mods / "a-2.jar"), "the user's");
    EXPECT_FALSE(fs::exists(util::heldRecordsDir()));
}

// A name from an archive never becomes a hidden world, nor one of our temporaries.
TEST(UnfinishedWork, ImportedWorldsUnderDotNamesAreListed) {
    test::TempDataDir data;
    test::TempDir work;
    const fs::path game = paths::instancesDir() / "game";
    test::writeTextFile(game / "saves" / ".mysave" / "level.dat", "the user's own");
    const fs::path archive = work / "worlds.zip";
    writeStoredZip(archive, {{".staging-keep/level.dat", "a"}, {".mysave/level.dat", "b"}});
    auto names = saves::importArchive(game, archive);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"mysave", "staging-keep"}));
    std::vector<std::string> listed;
    for (const auto& w : saves::list(game, false)) listed.push_back(w.folder);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, names);
    leftovers::removeUnfinished();
    EXPECT_EQ(util::readFile(game / "saves" / ".mysave" / "level.dat"), "the user's own");
    EXPECT_EQ(util::readFile(game / "saves" / "staging-keep" / "level.dat"), "a");
}

} // namespace
} // namespace mc
