#include "core/files/settings.h"

#include <cmath>
#include <limits>
#include <optional>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/files/atomic_write.h"
#include "core/files/background_writer.h"
#include "core/files/files.h"
#include "core/files/save_failures.h"

using nlohmann::json;

namespace mc {
namespace {

bool isNan(const json& v) {
    return v.is_number_float() && std::isnan(v.get<double>());
}

// JSON equality, except that a comparison with a not-a-number never counts
// as a change (NaN != NaN would otherwise mark the store dirty forever).
bool differs(const json& stored, const json& fresh) {
    if (stored.is_number() && fresh.is_number() && (isNan(stored) || isNan(fresh))) return false;
    return stored != fresh;
}

std::optional<int> toInt(const json& v) {
    switch (v.type()) {
    case json::value_t::boolean: return v.get<bool>() ? 1 : 0;
    // Integers keep their low 32 bits.
    case json::value_t::number_integer:
        return static_cast<int>(static_cast<std::uint32_t>(v.get<std::int64_t>()));
    case json::value_t::number_unsigned:
        return static_cast<int>(static_cast<std::uint32_t>(v.get<std::uint64_t>()));
    case json::value_t::number_float: {
        double d = v.get<double>();
        if (std::isnan(d)) return std::nullopt;
        // Truncate toward zero; clamp what the int cannot hold.
        if (d >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
        if (d <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
        return static_cast<int>(d);
    }
    default: return std::nullopt;
    }
}

std::optional<float> toFloat(const json& v) {
    switch (v.type()) {
    case json::value_t::boolean: return v.get<bool>() ? 1.0f : 0.0f;
    case json::value_t::number_integer: return static_cast<float>(v.get<std::int64_t>());
    case json::value_t::number_unsigned: return static_cast<float>(v.get<std::uint64_t>());
    case json::value_t::number_float: {
        // A double past float's range would be undefined in the cast.
        const double d = v.get<double>();
        if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
            return d > 0 ? std::numeric_limits<float>::max() : std::numeric_limits<float>::lowest();
        return static_cast<float>(d);
    }
    default: return std::nullopt;
    }
}

// Renames a damaged file to "<name>.damaged" (".damaged.2", ... when taken);
// empty when it could not be moved.
std::filesystem::path moveAside(const std::filesystem::path& file) {
    const std::filesystem::path aside = util::damagedName(file);
    std::error_code ec;
    std::filesystem::rename(file, aside, ec);
    return ec ? std::filesystem::path() : aside;
}

} // namespace

Settings& Settings::instance() {
    // Leaked on purpose: lives until exit, past any static destructor.
    static Settings& s = *new Settings;
    return s;
}

template <> std::string Settings::get<std::string>(std::string_view key, std::string def) const {
    std::lock_guard lock(mutex);
    const json* v = jsonutil::find(document, key);
    if (v && v->is_string()) return v->get<std::string>();
    return def;
}

template <> bool Settings::get<bool>(std::string_view key, bool def) const {
    std::lock_guard lock(mutex);
    const json* v = jsonutil::find(document, key);
    if (v && v->is_boolean()) return v->get<bool>();
    return def;
}

template <> float Settings::get<float>(std::string_view key, float def) const {
    std::lock_guard lock(mutex);
    const json* v = jsonutil::find(document, key);
    if (!v) return def;
    return toFloat(*v).value_or(def);
}

template <> int Settings::get<int>(std::string_view key, int def) const {
    std::lock_guard lock(mutex);
    const json* v = jsonutil::find(document, key);
    if (!v) return def;
    return toInt(*v).value_or(def);
}

namespace {

// Stores fresh under key when it differs from the stored value; true when it did.
bool storeIfChanged(json& doc, std::string_view key, json fresh) {
    json& slot = doc[std::string(key)];
    if (!differs(slot, fresh)) return false;
    slot = std::move(fresh);
    return true;
}

} // namespace

template <> void Settings::set<std::string>(std::string_view key, std::string value) {
    std::lock_guard lock(mutex);
    if (storeIfChanged(document, key, json(std::move(value)))) changedLocked();
}

template <> void Settings::set<bool>(std::string_view key, bool value) {
    std::lock_guard lock(mutex);
    if (storeIfChanged(document, key, json(value))) changedLocked();
}

template <> void Settings::set<float>(std::string_view key, float value) {
    std::lock_guard lock(mutex);
    if (storeIfChanged(document, key, json(static_cast<double>(value)))) changedLocked();
}

template <> void Settings::set<int>(std::string_view key, int value) {
    std::lock_guard lock(mutex);
    if (storeIfChanged(document, key, json(value))) changedLocked();
}

json Settings::get(std::string_view key) const {
    std::lock_guard lock(mutex);
    if (document.is_object()) {
        auto it = document.find(key);
        if (it != document.end()) return *it;
    }
    return nullptr;
}

void Settings::set(std::string_view key, json value) {
    std::lock_guard lock(mutex);
    document[std::string(key)] = std::move(value);
    changedLocked();
}

void Settings::resetKeeping(const std::vector<std::string>& keys) {
    {
        std::lock_guard lock(mutex);
        json kept = json::object();
        for (const auto& key : keys) {
            auto it = document.find(key);
            if (it != document.end()) kept[key] = *it;
        }
        document = std::move(kept);
        changedLocked();
    }
    save();
}

void Settings::load(const std::filesystem::path& p) {
    std::string error;
    std::filesystem::path aside;
    // The file work happens outside the settings lock; the document is swapped in at the end.
    util::removeStaleTemporaries(p);
    std::error_code ec;
    const bool present = std::filesystem::exists(std::filesystem::symlink_status(p, ec));  // else first start
    json fresh = json::object();
    if (present) {
        util::FileRead read = util::readFileChecked(p);
        std::optional<std::string> text;
        if (read.read()) text = std::move(read.bytes);
        if (read.unreadable()) {
            // Kept aside and told; the defaults until then, never saved over it.
            savefail::setAsideUnreadable("настройки", p, read.error);
        } else if (!text) {
            error = "not a readable file";
        } else {
            try {
                json parsed = jsonutil::parse(*text);
                if (parsed.is_object()) fresh = std::move(parsed);
                else error = std::string("not an object but ") + parsed.type_name();
            } catch (const jsonutil::ParseError& e) {
                // The position only: the parser's excerpt could quote a secret.
                if (e.position() > 0) error = "parse error at byte " + std::to_string(e.position());
                else error = e.detail();
            }
        }
        // The first save would replace the damaged file: keep it for the user.
        if (!error.empty()) aside = moveAside(p);
    }
    {
        std::lock_guard lock(mutex);
        path = p;
        if (present) document = std::move(fresh);
        ++rev;
    }
    // Logged outside the settings lock: no lock is taken inside another.
    if (error.empty()) return;
    if (aside.empty())
        log::warn("settings", "Corrupted settings, starting fresh: {}", error);
    else
        log::warn("settings", "Corrupted settings, starting fresh: {}; kept as {}", error, util::pathToUtf8(aside));
}

bool Settings::save() {
    std::string text;
    std::filesystem::path target;
    std::uint64_t snapshot = 0;
    std::uint64_t snapshotRevision = 0;
    {
        std::lock_guard lock(mutex);
        // Invalid UTF-8 must not stop the save: such bytes become U+FFFD.
        text = document.dump(2, ' ', false, json::error_handler_t::replace);
        target = path;
        dirty = false;
        snapshot = ++generation;
        snapshotRevision = rev.load();
    }
    if (target.empty()) return true;
    // Overlapping saves: a snapshot taken before the one already written
    // would roll back changes, so it is dropped.
    std::lock_guard writeLock(writeMutex);
    if (snapshot <= writtenGeneration) return lastWriteOk;
    writtenGeneration = snapshot;
    // Holds keys and tokens: owner-only.
    std::error_code why;
    if (!savefail::mayWriteOver("настройки", target)) why = std::error_code(EACCES, std::generic_category());
    else if (util::writeFileAtomic(target, text, util::kPrivateFileMode, &why)) {
        lastWriteOk = true;
        if (savefail::succeeded("settings")) log::info("settings", "Settings written again after failed saves");
        return true;
    }
    // The change is not on disk: the next save (the frame loop's, every few
    // seconds, or the one at exit) writes it again.
    {
        std::lock_guard lock(mutex);
        dirty = true;
    }
    const bool fresh = !lastWriteOk ? snapshotRevision != failedRevision : true;
    lastWriteOk = false;
    failedRevision = snapshotRevision;
    if (savefail::failed("settings", savefail::text("настройки", why), fresh) || fresh)
        log::error("settings", "Cannot write {}: {}", util::pathToUtf8(target), why.message());
    return false;
}

void Settings::saveIfDirty() {
    bool wasDirty;
    {
        std::lock_guard lock(mutex);
        wasDirty = dirty;
    }
    if (wasDirty) save();
}

void Settings::changedLocked() {
    dirty = true;
    ++rev;
}

void Settings::saveInBackground() {
    BackgroundWriter::instance().post("settings", [this] { saveIfDirty(); });
}

bool Settings::isDirty() const {
    std::lock_guard lock(mutex);
    return dirty;
}

} // namespace mc
