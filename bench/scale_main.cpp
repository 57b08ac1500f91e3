// bench_scale <data folder> <factor>
//
// Builds a heavy user's data times factor (10 instances, 20 mods in one of
// them, 5 worlds, 50 servers, 10 profiles with a skin file each, 100 games in
// the statistics, each on a server of its own, and 10,000 game-output lines at
// 1x) in an empty data folder, then draws the instances, profiles, statistics, mods, worlds,
// servers and console pages in the headless ImGui frame of the UI tests, with
// the App windowless: the whole window as the UI thread draws it (sidebar and
// page) at the size the program opens with. For each page: the UI thread's
// median and worst frame over frames that scroll the list, and the process's
// resident memory after it. The console is drawn twice: with short lines, and
// with 60 KB lines of the same total size; while it is drawn a game adds lines
// at the same pace at every factor, so only what is kept grows.
// Prints one line a page: "<page> median <ms> worst <ms> rss <MB>", then
// "peak rss <MB>".

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/profile_store.h"
#include "app/app.h"
#include "core/archive/zip.h"
#include "core/base/main_thread.h"
#include "core/base/thread_rules.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/files/settings.h"
#include "instances/instance_store.h"
#include "launch/game_session.h"
#include "launch/session_registry.h"
#include "launch/stats_store.h"
#include "pages/details_model.h"
#include "pages/page_table.h"
#include "pages/servers_page.h"
#include "support/skin_images.h"
#include "support/ui/harness.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double rssMb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::string(field).size())) / 1024.0;
    return 0;
}

std::string numbered(const char* prefix, int i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %05d", prefix, i);
    return buf;
}

// A game line as a game prints it, about 80 bytes.
std::string gameLine(std::uint64_t i) {
    static const char* kinds[] = {"Render thread/INFO", "Server thread/INFO", "Worker-Main-3/WARN", "Render thread/ERROR"};
    return "[12:00:" + std::to_string(10 + i % 50) + "] [" + kinds[i % 4] + "]: Loaded " + std::to_string(i) +
           " recipes, chunk " + std::to_string(i * 7 % 1000);
}

std::string longLine(std::uint64_t i, std::size_t size) {
    std::string s = "[12:00:10] [Render thread/INFO]: {\"dump\": " + std::to_string(i) + ", \"nbt\": \"";
    while (s.size() < size - 2) s += "minecraft:stone{Count:64b},";
    s.resize(size - 2);
    return s + "\"}";
}

struct Data {
    std::string heavyId;  // the instance with the mods and the worlds
    std::uint64_t outputBytes = 0;
};

Data build(int factor) {
    Data d;
    auto& instances = mc::InstanceStore::instance();
    instances.load();
    for (int i = 0; i < 10 * factor; ++i) {
        mc::Instance rec;
        rec.name = numbered("Сборка", i);
        rec.mcVersion = i % 2 ? "1.20.1" : "1.12.2";
        rec.loaderType = i % 3 == 0 ? "fabric" : "vanilla";
        const mc::Instance made = instances.create(rec);
        if (i == 0) d.heavyId = made.id;
    }
    const fs::path game = instances.get(d.heavyId)->gameDir();
    for (int i = 0; i < 20 * factor; ++i) {
        const nlohmann::json desc = {{"schemaVersion", 1},          {"id", "mod" + std::to_string(i)},
                                     {"name", numbered("Mod", i)},  {"version", "1." + std::to_string(i) + ".0"},
                                     {"description", "Generated"}, {"authors", {"Bench"}}};
        mc::ZipWriter z;
        if (!z.open(game / "mods" / (numbered("mod", i) + ".jar")) || !z.addBytes("fabric.mod.json", desc.dump()) ||
            !z.finish())
            throw std::runtime_error("cannot write a mod");
    }
    for (int i = 0; i < 5 * factor; ++i) mc::util::ensureDir(game / "saves" / numbered("Мир", i));

    nlohmann::json servers = nlohmann::json::array();
    for (int i = 0; i < 50 * factor; ++i)
        servers.push_back({{"ip", "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)},
                           {"name", numbered("Сервер", i)},
                           {"desc", "generated"}});
    mc::Settings::instance().set("olvane_custom_servers", servers);

    auto& profiles = mc::ProfileStore::instance();
    profiles.load();
    for (int i = 0; i < 10 * factor; ++i) {
        mc::Profile p;
        p.name = "Player" + std::to_string(i);
        // a skin of its own: each card's head is cut from a file
        mc::test::Rgba skin(64, 64);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                skin.set(x, y, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(x * 4), 255);
        const fs::path file = mc::paths::skinsDir() / ("bench-" + std::to_string(i) + ".png");
        mc::util::writeFileAtomic(file, mc::test::encodePng(skin));
        p.skin = mc::util::pathToUtf8(file);
        const mc::Profile stored = profiles.upsert(p);
        if (i == 0) mc::Settings::instance().set<std::string>("mc_profile_id", stored.id);
    }

    // written at once: a booking a game reads and writes the whole file
    nlohmann::json stats = mc::StatsStore::defaults();
    const std::vector<mc::Instance> all = instances.list();
    for (int i = 0; i < 100 * factor; ++i) {
        const mc::Instance& played = all[static_cast<std::size_t>(i) % all.size()];
        const std::string version = "1." + std::to_string(8 + i % 13) + "." + std::to_string(i % 5);
        mc::StatsStore::addTo(stats, 600 + i, played.id, played.name, version);
        char server[40];
        std::snprintf(server, sizeof server, "play%05d.example.net", i);
        stats["servers"][server] = 600 + i;
    }
    mc::util::writeFileAtomic(mc::paths::statsFile(), stats.dump(2));
    return d;
}

struct Result {
    std::string page;
    double median = 0, worst = 0, rss = 0;
};

class Bench {
public:
    explicit Bench(mc::App& app) : app(app) {
        ui.bare = true;
        ui.displaySize = ImVec2(1180, 720);
        draw = [this] { this->app.drawShell(); };
    }

    // Shows the page, waits until ready holds (the page's lists loaded off
    // this thread), then times frames; every other frame scrolls a little,
    // every fortieth jumps back to the top. before runs ahead of each timed
    // frame, untimed (a game adding lines). The wheel turns at the point at.
    Result run(const std::string& name, int page, const std::function<bool()>& ready,
               const std::function<void(int)>& before = {}, ImVec2 at = ImVec2(700, 450)) {
        app.navigate(page);
        const auto limit = Clock::now() + std::chrono::seconds(120);
        ui.frame(draw);
        while (!ready()) {
            if (Clock::now() > limit) {
                std::cerr << name << ": not ready after 120 s, timed as it is\n";
                break;
            }
            mc::drainMainThread();
            ui.frame(draw);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // images, sizes and statuses on their way settle
        for (int i = 0; i < 30; ++i) {
            mc::drainMainThread();
            ui.frame(draw);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ui.moveTo(at, draw);
        std::vector<double> ms;
        for (int i = 0; i < kFrames; ++i) {
            if (before) before(i);
            const auto t0 = Clock::now();
            mc::drainMainThread();
            if (i % 40 == 39) ui.scroll(1e6f, draw);
            else if (i % 2) ui.scroll(-2, draw);
            else ui.frame(draw);
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        std::sort(ms.begin(), ms.end());
        Result r{name, ms[ms.size() / 2], ms.back(), rssMb("VmRSS:")};
        std::printf("%-12s median %.3f ms worst %.3f ms rss %.0f MB\n", name.c_str(), r.median, r.worst, r.rss);
        std::fflush(stdout);
        return r;
    }

    bool texts(const std::function<bool(const std::string&)>& match) {
        for (const auto& w : ui.widgets().lastTexts())
            if (match(w.label)) return true;
        for (const auto& w : ui.widgets().lastFrame())
            if (match(w.label)) return true;
        return false;
    }
    bool startsWith(const std::string& prefix) {
        return texts([&](const std::string& t) { return t.rfind(prefix, 0) == 0; });
    }
    int count(const std::string& label) { return ui.widgets().count(label); }
    void clickTab(const std::string& label) {
        if (!ui.clickLabel(label, draw)) std::cerr << "no tab " << label << "\n";
    }

    static constexpr int kFrames = 240;

private:
    mc::App& app;
    mc::test::ui::Harness ui;
    mc::test::ui::Harness::Draw draw;
};

} // namespace

int main(int argc, char** argv) try {
    if (argc != 3) {
        std::cerr << "usage: bench_scale <data folder> <factor>\n";
        return 2;
    }
    const int factor = std::stoi(argv[2]);
    mc::markMainThread();
    mc::paths::init(argv[1]);
    const Data data = build(factor);

    mc::PageFactories table = mc::pages::table();
    // statuses are not asked: the rows stay as the catalogue has them
    table[mc::PageServers] = [] { return mc::makeServersPageWith([](const std::string&) {}); };
    mc::App app(table);
    app.createPages("instances");
    Bench bench(app);
    std::vector<Result> results;

    results.push_back(bench.run("instances", mc::PageInstances, [&] { return bench.count("card") > 0; }));
    results.push_back(bench.run("profiles", mc::PageProfiles, [&] { return bench.count("Переименовать") > 0; }));
    // the servers' ranking, the longest, is the rightmost card
    results.push_back(bench.run(
        "stats", mc::PageStats, [&] { return bench.startsWith("play"); }, {}, ImVec2(1050, 500)));
    app.openInstance(data.heavyId);
    results.push_back(bench.run("mods", mc::PageDetails, [&] { return bench.startsWith("Mod "); }));
    bench.clickTab("Миры");
    results.push_back(bench.run("worlds", mc::PageDetails, [&] { return bench.startsWith("Мир "); }));
    results.push_back(bench.run("servers", mc::PageServers, [&] { return bench.startsWith("Сервер "); }));

    // A game that has printed factor x 10,000 lines, then one more line a frame
    // at every factor.
    auto game = [](const char* name) {
        auto s = std::make_shared<mc::GameSession>();
        s->instanceName = name;
        s->mcVersion = "1.20.1";
        s->markRunning();
        mc::SessionRegistry::instance().add(s);
        return s;
    };
    {
        auto s = game("short");
        const std::uint64_t lines = 10000ull * static_cast<std::uint64_t>(factor);
        std::uint64_t bytes = 0;
        for (std::uint64_t i = 0; i < lines; ++i) {
            const std::string l = gameLine(i);
            bytes += l.size() + 1;
            s->onOutput(l);
        }
        std::uint64_t next = lines;
        results.push_back(bench.run(
            "console", mc::PageConsole, [&] { return bench.startsWith("short"); },
            [&](int) {
                for (int k = 0; k < 20; ++k) s->onOutput(gameLine(next++));
            }));
        // 60 KB lines of the same total size
        auto l = game("long");
        const std::size_t size = 60000;
        const std::uint64_t longLines = std::max<std::uint64_t>(1, bytes / size);
        for (std::uint64_t i = 0; i < longLines; ++i) l->onOutput(longLine(i, size));
        std::uint64_t nextLong = longLines;
        results.push_back(bench.run(
            "console-60k", mc::PageConsole, [&] { return bench.startsWith("long"); },
            [&](int) { l->onOutput(longLine(nextLong++, size)); }));
        s->state.store(mc::GameSession::Exited);
        l->state.store(mc::GameSession::Exited);
    }
    std::printf("peak rss %.0f MB\n", rssMb("VmHWM:"));
    return 0;
} catch (const std::exception& e) {
    std::cerr << "bench_scale: " << e.what() << "\n";
    return 1;
}
