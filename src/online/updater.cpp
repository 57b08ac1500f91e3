#include "online/updater.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>

#include "accounts/profile_store.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/hash.h"
#include "core/files/save_failures.h"
#include "core/files/settings.h"
#include "core/net/http.h"
#include "online/backend_url.h"
#include "online/machine_id.h"
#include "online/roles.h"
#include "platform/platform.h"

namespace mc::updater {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// For a feed that states no size: a launcher package is tens of megabytes.
constexpr std::uint64_t kMaxPackageBytes = 1ull << 30;
constexpr const char* kNotInstalled = "Автообновление доступно только для установленной версии (Setup.exe)";
constexpr const char* kBadOffer = "Обновление отклонено: нет проверяемого имени или контрольной суммы пакета";
constexpr const char* kInsecureServer = "Обновление отклонено: сервер обновлений доступен только по http://";

constexpr const char* kOutcomeName = "update_failed.txt";
constexpr const char* kOutcomeVariable = "OLVANE_UPDATE_OUTCOME";
constexpr const char* kReadyVariable = "OLVANE_UPDATE_READY_FD";
// The package handed to the updater, and the packages it refused: a refused
// package is not fetched again at the next start.
constexpr const char* kPendingName = "update_pending.json";
constexpr const char* kRefusedName = "update_refused.json";

// Refusals that could not be written down; this run only.
struct Refused {
    std::mutex mutex;
    std::set<std::string> sha1s;
    std::set<std::string> fileNames;  // packages whose bytes are gone
};

Refused& refused() {
    static Refused r;
    return r;
}

// A string where the updater's files have one: absent, null or a string.
bool stringOrNone(const json& obj, const char* key) {
    const json* v = jsonutil::find(obj, key);
    return !v || v->is_string();
}

bool pendingShape(const json& j) {
    return j.is_object() && stringOrNone(j, "fileName") && stringOrNone(j, "version") && stringOrNone(j, "sha1");
}

bool refusedShape(const json& j) {
    if (!j.is_array()) return false;
    for (const json& e : j)
        if (!pendingShape(e)) return false;
    return true;
}

// One of the updater's own files. Missing: none. A file that cannot be read,
// is not JSON or holds a value of the wrong type is set aside (a WARN, the
// content kept beside it for whoever looks) and reads as none: neither the
// start nor an update check ever fails on it.
std::optional<json> readUpdateFile(const fs::path& file, bool (*wellFormed)(const json&)) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) return std::nullopt;
    std::string why;
    std::optional<json> j;
    if (std::optional<std::string> text = util::readFile(file, 1 << 20); !text) why = "not a readable file";
    else if (j = jsonutil::tryParse(*text, &why); j && !wellFormed(*j)) why = "a value of the wrong type";
    if (j && why.empty()) return j;
    const fs::path aside = util::damagedName(file);
    fs::rename(file, aside, ec);
    if (ec)
        log::warn("update", "{} is damaged ({}) and cannot be set aside", util::pathToUtf8(file.filename()), why);
    else
        log::warn("update", "{} is damaged ({}); set aside as {}", util::pathToUtf8(file.filename()), why,
                  util::pathToUtf8(aside.filename()));
    return std::nullopt;
}

std::string updatesUrl(const std::string& channel) {
    return backend::baseUrl() + "/static/uploads/updates/" + channel + "/";
}

bool isSha1(std::string_view s) {
    if (s.size() != 40) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Leading blanks and one sign allowed, then decimal digits; 0 without digits.
long long leadingNumber(std::string_view v) {
    std::size_t i = 0;
    while (i < v.size() && std::isspace(static_cast<unsigned char>(v[i]))) ++i;
    bool negative = false;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
    long long n = 0;
    for (; i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])); ++i)
        n = std::min<long long>(n * 10 + (v[i] - '0'), 1'000'000'000);
    return negative ? -n : n;
}

// Whether the channel endpoint answers at all: a failed query reads as
// "stable" too, and must not move a beta user to the ordinary feed.
bool channelAnswers() {
    http::Response r =
        http::get(backend::baseUrl() + "/api/update/channel?hwid=" + util::urlEncode(backend::hwid()), {}, 8);
    if (!r.error.empty() || r.status < 200 || r.status > 299) return false;
    std::optional<json> j = jsonutil::tryParse(r.body);
    if (!j || !j->is_object()) return false;
    const json* c = jsonutil::find(*j, "channel");
    return !c || c->is_string();
}

std::string channelForCheck() {
    const std::string known = backend::updateChannel();
    std::string fetched = backend::fetchUpdateChannel();
    if (fetched != "stable" || known == "stable" || channelAnswers()) return fetched;
    log::info("update", "Channel query failed; staying on {}", known);
    return known;
}

} // namespace

bool isInstallerHookInvocation(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] && util::startsWith(argv[i], "--veloapp-")) return true;
    return false;
}

fs::path installRootOf(const fs::path& exe) { return exe.parent_path().parent_path(); }

fs::path installRoot() { return installRootOf(util::exePath()); }

bool isInstalledAt(const fs::path& exe) {
    std::error_code ec;
    if (!fs::exists(installRootOf(exe) / kUpdaterName, ec)) return false;
    return util::pathToUtf8(exe.parent_path().filename()) == "current";
}

bool isInstalled() { return isInstalledAt(util::exePath()); }

bool isBareFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<UpdateInfo> offerFromFeed(const json& feed, const std::string& channel, bool installed,
                                        std::string_view ownVersion) {
    std::optional<UpdateInfo> best;
    // Arrays and the values of an object alike; wrong kinds throw type_error.
    for (const json& entry : feed.value("Assets", json::array())) {
        if (entry.value("Type", std::string()) != "Full") continue;
        UpdateInfo c;
        c.version = entry.value("Version", std::string());
        c.channel = channel;
        c.fileName = entry.value("FileName", std::string());
        c.sha1 = util::toLower(entry.value("SHA1", std::string()));
        c.size = std::max<std::int64_t>(0, entry.value("Size", std::int64_t{0}));
        c.notes = entry.value("NotesMarkdown", std::string());
        if (!best || util::compareVersions(c.version, best->version) > 0) best = std::move(c);
    }
    if (!best) return std::nullopt;
    UpdateInfo u = std::move(*best);
    // Nothing is offered that could not be stored safely and verified.
    if (!isBareFileName(u.fileName) || !isSha1(u.sha1)) return std::nullopt;

    const int cmp = util::compareVersions(u.version, ownVersion);
    u.mandatory = u.notes.find("MANDATORY") != std::string::npos && installed;
    u.notes = util::trim(util::replaceAll(u.notes, "MANDATORY", ""));
    if (cmp == 0) return std::nullopt;
    if (cmp > 0) return u;
    if (channel == "beta") return std::nullopt;
    if (leadingNumber(u.version) < leadingNumber(ownVersion)) return std::nullopt;
    u.toStable = true;
    u.mandatory = installed;
    if (u.notes.empty()) u.notes = "Вы будете переведены на обычную версию.";
    return u;
}

std::optional<std::string> takeRefusedUpdate(const fs::path& exe) {
    const fs::path self = exe.empty() ? util::exePath() : exe;
    if (!isInstalledAt(self)) return std::nullopt;
    const fs::path root = installRootOf(self);
    const json pending = readUpdateFile(root / kPendingName, pendingShape).value_or(json());
    std::error_code ec;
    fs::remove(root / kPendingName, ec);
    const fs::path file = root / kOutcomeName;
    std::optional<std::string> text = util::readFile(file, 64 * 1024);
    if (text) {
        fs::remove(file, ec);
    } else {
        // a root that could not hold the file: Update handed the text over
        static std::mutex mutex;
        static std::string taken;  // told once
        std::lock_guard lock(mutex);
        const char* v = std::getenv(kOutcomeVariable);
        if (!v || !*v || taken == v) return std::nullopt;
        taken = v;
        text = taken;
    }
    const std::vector<std::string> lines = util::split(*text, '\n', true);
    const std::string fileName = lines.empty() ? std::string() : util::trim(lines[0]);
    std::string reason = lines.size() > 1 ? util::trim(lines[1]) : std::string();
    if (reason.empty()) reason = "пакет обновления отклонён";
    // The package was not at fault (a full disk, a busy machine): it is offered again.
    if (lines.size() > 2 && util::trim(lines[2]) == "retry") {
        log::warn("update", "The update with {} failed: {}", fileName, reason);
        return reason;
    }
    log::warn("update", "The updater refused {}: {}", fileName, reason);

    // The package is known by what was handed over, else by its own bytes.
    std::string version, sha1;
    if (jsonutil::get<std::string>(pending, "fileName", "") == fileName && !fileName.empty()) {
        version = jsonutil::get<std::string>(pending, "version", "");
        sha1 = util::toLower(jsonutil::get<std::string>(pending, "sha1", ""));
    } else if (isBareFileName(fileName)) {
        sha1 = hash::sha1File(root / "packages" / util::utf8ToPath(fileName)).value_or("");
    }
    if (!isSha1(sha1)) {
        std::lock_guard lock(refused().mutex);
        refused().fileNames.insert(fileName);
        return reason;
    }
    json list = readUpdateFile(root / kRefusedName, refusedShape).value_or(json::array());
    for (const json& e : list)
        if (jsonutil::get<std::string>(e, "sha1", "") == sha1) return std::nullopt;  // told before
    list.push_back({{"version", version}, {"sha1", sha1}, {"fileName", fileName}});
    if (!util::writeFileAtomic(root / kRefusedName, list.dump(2))) {
        log::warn("update", "Cannot record the refused package in {}", util::pathToUtf8(root));
        std::lock_guard lock(refused().mutex);
        refused().sha1s.insert(sha1);
    }
    return reason;
}

namespace {

// The descriptor of the pipe Update gave this process, when the variable
// names one that is really it ("<fd>:<inode of the pipe>": a value inherited
// by some later process matches nothing there); else -1.
int readyPipe() {
    const char* v = std::getenv(kReadyVariable);
    if (!v || !*v) return -1;
    const std::vector<std::string> parts = util::split(v, ':', true);
    if (parts.size() != 2) return -1;
    int fd = -1;
    unsigned long long inode = 0;
    auto number = [](const std::string& t, auto& out) {
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
        return ec == std::errc() && end == t.data() + t.size();
    };
    struct stat st {};
    if (!number(parts[0], fd) || !number(parts[1], inode) || fd < 3 || ::fstat(fd, &st) != 0 ||
        !S_ISFIFO(st.st_mode) || static_cast<unsigned long long>(st.st_ino) != inode)
        return -1;
    return fd;
}

struct ReadyReport {
    std::mutex mutex;
    bool told = false;  // latched only when the pipe was ours: a stale value is looked at again, harmlessly
};
ReadyReport& readyReport() {
    static ReadyReport r;
    return r;
}

} // namespace

bool startedByUpdate() {
    std::lock_guard lock(readyReport().mutex);
    return !readyReport().told && readyPipe() >= 0;
}

void reportStarted() {
    std::lock_guard lock(readyReport().mutex);
    if (readyReport().told) return;
    const int fd = readyPipe();
    if (fd < 0) return;
    readyReport().told = true;
    const char byte = '1';
    if (::write(fd, &byte, 1) != 1) log::warn("update", "Cannot tell the updater this version works");
    else log::info("update", "Told the updater this version works");
    ::close(fd);
}

void removeUpdateLeftovers(const fs::path& exe) {
    const fs::path self = exe.empty() ? util::exePath() : exe;
    if (!isInstalledAt(self)) return;
    const fs::path root = installRootOf(self);
    // Update holds this lock for its whole run; without the file no Update ran here.
    const int fd = ::open((root / "Update.lock").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        for (const char* name : {"current.new", "current.old", "current.failed", "update-check"}) {
            std::error_code ec;
            const fs::path left = root / name;
            if (!fs::exists(fs::symlink_status(left, ec))) continue;
            fs::remove_all(left, ec);
            if (ec) log::warn("update", "Cannot remove {} left by an update: {}", util::pathToUtf8(left), ec.message());
            else log::info("update", "Removed {} left by an update", util::pathToUtf8(left));
        }
    }
    ::close(fd);
}

bool wasRefused(const UpdateInfo& u, const fs::path& exe) {
    const std::string sha1 = util::toLower(u.sha1);
    {
        std::lock_guard lock(refused().mutex);
        if (refused().sha1s.count(sha1) != 0 || refused().fileNames.count(u.fileName) != 0) return true;
    }
    const fs::path self = exe.empty() ? util::exePath() : exe;
    const std::optional<json> list = readUpdateFile(installRootOf(self) / kRefusedName, refusedShape);
    if (!list) return false;
    for (const json& e : *list) {
        if (jsonutil::get<std::string>(e, "sha1", "") != sha1) continue;
        const std::string version = jsonutil::get<std::string>(e, "version", "");
        if (version.empty() || version == u.version) return true;
    }
    return false;
}

FeedUnavailable::FeedUnavailable(const std::string& why)
    : std::runtime_error("Не удалось проверить обновления: " + why) {}

std::optional<UpdateInfo> fetchUpdateInfo(const fs::path& exe) {
    const fs::path self = exe.empty() ? util::exePath() : exe;
    if (!backend::credentialsAllowed(backend::baseUrl())) {
        log::info("update", "Update feed skipped: the server address is plain http to another machine");
        throw FeedUnavailable("сервер обновлений доступен только по http://");
    }
    const std::string channel = channelForCheck();
    http::Response r = http::get(updatesUrl(channel) + "releases." + channel + ".json", {}, 15);
    if (!r.error.empty() || r.status < 200 || r.status > 299) {
        log::info("update", "No feed for {} ({})", channel, r.status);
        http::throwIfCancelled(r);
        throw FeedUnavailable(http::failureText(r));
    }
    std::optional<json> feed = jsonutil::tryParse(r.body);
    if (!feed) {
        log::info("update", "The feed for {} is not JSON", channel);
        throw FeedUnavailable("сервер ответил не списком версий");
    }
    std::optional<UpdateInfo> offer = offerFromFeed(*feed, channel, isInstalledAt(self));
    // the package the updater just refused would only be refused again
    if (offer && wasRefused(*offer, self)) {
        log::info("update", "Not offering {} again: the updater refused it", offer->fileName);
        return std::nullopt;
    }
    return offer;
}

void downloadAndApply(const UpdateInfo& u, const ProgressCallback& progress, const CancelToken* cancel,
                      const HandOver& handOver) {
    const fs::path exe = handOver.exe.empty() ? util::exePath() : handOver.exe;
    if (!isInstalledAt(exe)) throw std::runtime_error(kNotInstalled);
    if (!isBareFileName(u.fileName) || !isSha1(u.sha1)) throw std::runtime_error(kBadOffer);
    if (!backend::credentialsAllowed(backend::baseUrl())) throw std::runtime_error(kInsecureServer);

    const fs::path root = installRootOf(exe);
    const fs::path packages = root / "packages";
    util::ensureDirDurable(packages);
    const fs::path target = packages / util::utf8ToPath(u.fileName);
    // The feed's size bounds the body; a feed without one gets a generous cap.
    const std::uint64_t maxBytes = u.size > 0 ? static_cast<std::uint64_t>(u.size) : kMaxPackageBytes;
    http::downloadFile(
        updatesUrl(u.channel) + util::urlEncode(u.fileName), target, maxBytes, u.sha1,
        [&](std::uint64_t done, std::uint64_t total) {
            const float fraction = total != 0 ? static_cast<float>(static_cast<double>(done) / total) : -1.0f;
            const std::uint64_t shown = total != 0 ? total : static_cast<std::uint64_t>(u.size);
            progress("Скачивание обновления " + u.version + ": " + util::formatSize(done) + " / " +
                         util::formatSize(shown),
                     fraction);
        },
        cancel);
    progress("Перезапуск для установки…", 1.0f);

    // What the updater is given, so that its refusal names version and checksum.
    util::writeFileAtomic(root / kPendingName,
                          json{{"fileName", u.fileName}, {"version", u.version}, {"sha1", util::toLower(u.sha1)}}.dump());

    // Nothing of ours may be lost when the process ends without its shut-down:
    // a save that fails (full disk) keeps this launcher running instead.
    auto unsaved = [](const char* key, const char* fallback) {
        const std::string text = savefail::problem(key);
        return std::runtime_error(text.empty() ? std::string(fallback) : text);
    };
    if (!Settings::instance().save()) throw unsaved("settings", "Не удалось сохранить настройки");
    if (!ProfileStore::instance().save()) throw unsaved("profiles", "Не удалось сохранить профили");

    const long pid = handOver.waitPid != 0 ? handOver.waitPid : static_cast<long>(::getpid());
    log::info("update", "Handing version {} over to the updater", u.version);
    if (!platform::spawnDetached({util::pathToUtf8(root / kUpdaterName), "apply", "--waitPid", std::to_string(pid),
                                  "--package", util::pathToUtf8(target)}))
        throw std::runtime_error("Не удалось запустить Update.exe");
    if (handOver.exit) handOver.exit();
    else std::_Exit(0);
}

} // namespace mc::updater
