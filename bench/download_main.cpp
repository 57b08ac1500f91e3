// Helper program of bench/download: makes the test files, runs mc::downloadAll
// over them and times the validity pass over a finished set.
//
//   bench_download port
//   bench_download generate INDEX.json SRC_DIR TOTAL LIST EXTRA_LIST
//   bench_download fetch LIST BASE_URL OUT_DIR PARALLEL [CA_FILE]
//   bench_download verify OUT_DIR size|hash LIST...
//
// A list holds "sha1 size" lines; a file lives at DIR/<first two hex digits>/<sha1>.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/files/hash.h"
#include "core/files/settings.h"
#include "core/files/util.h"
#include "core/net/downloader.h"
#include "core/net/http.h"

#include "bench_util.h"

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string sha1;
    std::int64_t size = 0;
};

// generate writes, fetch requests and stores, and verify looks up files by this one rule, so
// changing it makes folders generated earlier unusable.
std::string objectPath(const std::string& sha1) { return sha1.substr(0, 2) + "/" + sha1; }

// Splits on any whitespace and stops at the first pair that does not parse. An empty list gives no
// entries, while a file that cannot be opened throws and ends the program through main's handler.
std::vector<Entry> readList(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<Entry> out;
    Entry e;
    while (in >> e.sha1 >> e.size) out.push_back(e);
    return out;
}

// splitmix64: fast, and every file gets its own content.
void fillRandom(std::string& buf, std::uint64_t seed) {
    // Word k, counted from 0, is mixed from (seed + k + 1) * constant + 1. The next seed therefore
    // yields the same words moved on by one, which still gives files of equal size different
    // contents.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    std::size_t i = 0;
    for (; i + 8 <= buf.size(); i += 8) {
        std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        std::memcpy(&buf[i], &z, 8);
    }
    // Fills the size % 8 bytes left over: a 13-byte file gets one whole word, then five bytes from
    // this formula, the first being 8 * 31 + seed.
    for (; i < buf.size(); ++i) buf[i] = static_cast<char>(i * 31 + seed);
}

Entry writeObject(const fs::path& dir, std::int64_t size, std::uint64_t seed) {
    std::string data(static_cast<std::size_t>(size), '\0');
    fillRandom(data, seed);
    // The name is the hash of the content, so the data must be complete before the path can be
    // built.
    Entry e{mc::hash::sha1Hex(data), size};
    auto p = dir / objectPath(e.sha1);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
    return e;
}

// Takes only hashes and sizes from the index. The contents are made up, so LIST carries their new
// hashes and not those of the index.
int generate(const std::string& indexPath, const fs::path& dir, std::size_t total,
             const std::string& listPath, const std::string& extraPath) {
    std::ifstream in(indexPath);
    auto index = nlohmann::json::parse(in);
    std::set<std::string> seenHashes;
    std::vector<std::int64_t> sizes;
    // Several names may share one object; insert reports a hash as new only once, so two names
    // with the same hash add one size.
    for (auto& [name, obj] : index.at("objects").items())
        if (seenHashes.insert(obj.at("hash").get<std::string>()).second)
            sizes.push_back(obj.at("size").get<std::int64_t>());

    std::ofstream list(listPath), extra(extraPath);
    // The seed runs on through both loops, so padding files do not repeat the contents of index
    // files of the same size.
    std::uint64_t seed = 1;
    for (auto size : sizes) {
        auto e = writeObject(dir, size, seed++);
        list << e.sha1 << " " << e.size << "\n";
    }
    // Pads the finished set for the validity pass, with sizes drawn from the index.
    for (std::size_t i = sizes.size(); i < total; ++i) {
        // Sizes are reused in turn: with 3 sizes and a total of 5, i = 3 and 4 take sizes[0] and
        // sizes[1]. A total at or below the index count adds nothing.
        auto e = writeObject(dir, sizes[i % sizes.size()], seed++);
        extra << e.sha1 << " " << e.size << "\n";
    }
    // The comparison comes before the subtraction because both numbers are unsigned: 3 - 5 would
    // wrap to a huge count.
    std::cerr << "generated " << sizes.size() << " index files + "
              << (total > sizes.size() ? total - sizes.size() : 0) << " extra\n";
    return 0;
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int fetch(const std::string& listPath, const std::string& base, const fs::path& out, int parallel) {
    auto entries = readList(listPath);
    std::vector<mc::DownloadItem> items;
    items.reserve(entries.size());
    for (auto& e : entries) {
        mc::DownloadItem it;
        it.urls = {base + "/" + objectPath(e.sha1)};
        it.target = out / objectPath(e.sha1);
        it.sha1 = e.sha1;
        it.size = e.size;
        items.push_back(std::move(it));
    }
    mc::DownloadOptions opt;
    opt.maxParallel = parallel;
    // The clock starts once the list is read and the items are built, so only downloadAll is
    // timed.
    auto t0 = std::chrono::steady_clock::now();
    auto r = mc::downloadAll(std::move(items), opt);
    double s = secondsSince(t0);
    std::cerr << "fetch: " << r.downloaded << " downloaded, " << r.failed << " failed in " << s << " s\n";
    for (auto& e : r.errors) std::cerr << "  " << e << "\n";
    // Success needs one download per list entry as well as no failures: 99 downloads for 100
    // entries give exit code 1.
    return r.failed == 0 && r.downloaded == static_cast<std::int64_t>(entries.size()) ? 0 : 1;
}

// Runs the lists through downloadAll and expects it to report each entry as up to date, so the
// time is that of the validity check alone.
int verify(const fs::path& dir, bool hashes, const std::vector<std::string>& lists) {
    std::vector<mc::DownloadItem> items;
    for (auto& l : lists)
        for (auto& e : readList(l)) {
            mc::DownloadItem it;
            it.urls = {"http://127.0.0.1:9/unused"};  // never asked: every file is valid
            it.target = dir / objectPath(e.sha1);
            it.sha1 = e.sha1;
            it.size = e.size;
            items.push_back(std::move(it));
        }
    // Counted here because the items are moved into downloadAll below.
    const auto n = static_cast<std::int64_t>(items.size());
    mc::DownloadOptions opt;
    opt.maxParallel = 48;
    opt.verifyHashes = hashes;
    auto t0 = std::chrono::steady_clock::now();
    auto r = mc::downloadAll(std::move(items), opt);
    double s = secondsSince(t0);
    // The count and the seconds go to stdout, even if the check below fails, while messages go to
    // stderr, so a script can read this line by itself.
    std::printf("%lld %.6f\n", static_cast<long long>(n), s);
    if (r.upToDate != n) {
        std::cerr << "verify: only " << r.upToDate << " of " << n << " valid\n";
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    try {
        if (a.size() == 1 && a[0] == "port") return bench::printFreePort();
        if (a.size() == 6 && a[0] == "generate")
            return generate(a[1], a[2], std::stoul(a[3]), a[4], a[5]);
        // port and generate have returned by now; the modes below go through the downloader and
        // need the HTTP layer set up first.
        mc::http::init();
        // Stays 2 when no mode matches, so the usage case still passes through the shutdown below.
        int rc = 2;
        if ((a.size() == 5 || a.size() == 6) && a[0] == "fetch") {
            // Has to be stored before fetch starts its transfers for them to be made with this CA
            // file.
            if (a.size() == 6) mc::Settings::instance().set<std::string>("http_ca_file", a[5]);
            rc = fetch(a[1], a[2], a[3], std::stoi(a[4]));
        } else if (a.size() >= 4 && a[0] == "verify") {
            // Any word other than "hash" selects the size check. All arguments from the fourth on
            // are lists, hence the minimum of four.
            rc = verify(a[1], a[2] == "hash", std::vector<std::string>(a.begin() + 3, a.end()));
        } else {
            std::cerr << "usage: see the comment at the top of bench/download_main.cpp\n";
        }
        mc::http::shutdown();
        return rc;
    } catch (const std::exception& e) {
        std::cerr << "bench_download: " << e.what() << "\n";
        return 1;
    }
}
