#include "accounts/profile_store.h"

#include <stdexcept>
#include <utility>

#include "accounts/profile_secrets.h"
#include "accounts/redact.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/system.h"
#include "core/base/text.h"
#include "core/files/atomic_write.h"
#include "core/files/background_writer.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/files/save_failures.h"

using nlohmann::json;

namespace mc {

ProfileStore& ProfileStore::instance() {
    // Leaked on purpose: job threads may still use it while statics are destroyed.
    static ProfileStore& s = *new ProfileStore;
    return s;
}

void ProfileStore::load() {
    // Reading and decrypting happen outside the list lock; the list is swapped at the end.
    std::vector<Entry> fresh;
    std::string unreadable;
    readEntries(fresh, unreadable);
    std::lock_guard lock(mutex);
    entries = std::move(fresh);
    unreadableText = std::move(unreadable);
    ++rev;
}

void ProfileStore::readEntries(std::vector<Entry>& out, std::string& unreadable) {
    util::removeStaleTemporaries(paths::profilesFile());
    util::FileRead read = util::readFileChecked(paths::profilesFile());
    // There but unreadable: an empty list for now, the file kept aside before any save.
    if (read.unreadable()) savefail::setAsideUnreadable("профили", paths::profilesFile(), read.error);
    if (!read.read()) return;
    std::optional<std::string> text = std::move(read.bytes);

    json doc;
    try {
        doc = jsonutil::parse(*text);
    } catch (const jsonutil::ParseError& e) {
        log::warn("profiles", "profiles.json is corrupted: {}", e.detail());
        if (!util::trim(*text).empty()) unreadable = std::move(*text);
        return;
    }
    if (!doc.is_array()) {
        unreadable = std::move(*text);
        return;
    }

    for (std::size_t i = 0; i < doc.size(); ++i) {
        json& element = doc[i];
        try {
            json plain = element;
            const bool locked = plain.is_object() && profile_secrets::openStored(plain);
            Profile p = Profile::fromJson(plain);
            if (locked)
                log::warn("profiles", "Stored credentials of profile {} cannot be decrypted; it needs a new sign-in",
                          p.id);
            out.push_back(Entry{std::move(p), {}});
        } catch (const json::exception& e) {
            log::warn("profiles", "profiles.json is corrupted: entry {} skipped: {}", i, auth::safeJsonError(e));
            out.push_back(Entry{std::nullopt, std::move(element)});
        }
    }
}

std::optional<Profile> ProfileStore::find(const std::string& id) const {
    std::lock_guard lock(mutex);
    for (const Entry& e : entries)
        if (e.profile && e.profile->id == id) return e.profile;
    return std::nullopt;
}

std::vector<Profile> ProfileStore::list() const {
    std::lock_guard lock(mutex);
    std::vector<Profile> out;
    out.reserve(entries.size());
    for (const Entry& e : entries)
        if (e.profile) out.push_back(*e.profile);
    return out;
}

Profile ProfileStore::upsert(Profile p) {
    {
        std::lock_guard lock(mutex);
        if (p.id.empty()) p.id = util::randomString();
        bool matched = false;
        for (Entry& e : entries) {
            if (e.profile && e.profile->id == p.id) {
                e.profile = p;
                matched = true;
            }
        }
        if (!matched) entries.push_back(Entry{p, {}});
        ++rev;
    }
    save();
    return p;
}

Profile ProfileStore::update(const std::string& id, const std::function<void(Profile&)>& change) {
    Profile stored;
    {
        std::lock_guard lock(mutex);
        Entry* found = nullptr;
        for (Entry& e : entries)
            if (e.profile && e.profile->id == id) found = &e;
        if (id.empty() || !found) throw std::runtime_error("Профиль удалён");
        change(*found->profile);
        found->profile->id = id;
        stored = *found->profile;
        // duplicates of the id (a hand-edited file) stay one profile
        for (Entry& e : entries)
            if (&e != found && e.profile && e.profile->id == id) e.profile = stored;
        ++rev;
    }
    save();
    return stored;
}

void ProfileStore::remove(const std::string& id) {
    {
        std::lock_guard lock(mutex);
        std::erase_if(entries, [&](const Entry& e) { return e.profile && e.profile->id == id; });
        ++rev;
    }
    save();
}

void ProfileStore::saveInBackground() {
    BackgroundWriter::instance().post("profiles", [this] { save(); });
}

void ProfileStore::retryInBackground() {
    if (unsaved.load()) saveInBackground();
}

bool ProfileStore::save() {
    std::lock_guard order(saveMutex);

    // Copies under the list lock; protection and file work outside it.
    std::vector<std::pair<json, bool>> objects;  // object, kept unread
    std::string keepAside;
    std::uint64_t revision = 0;
    {
        std::lock_guard lock(mutex);
        objects.reserve(entries.size());
        for (const Entry& e : entries) {
            if (e.profile) objects.emplace_back(e.profile->toJson(), false);
            else objects.emplace_back(e.unread, true);
        }
        keepAside = unreadableText;
        revision = rev.load();
    }

    const auto file = paths::profilesFile();
    // Logged and told when news, not at every retry.
    auto failed = [&](const std::error_code& why, const std::string& what) {
        const bool fresh = !unsaved.load() || revision != failedRevision;
        unsaved.store(true);
        failedRevision = revision;
        if (savefail::failed("profiles", savefail::text("профили", why), fresh) || fresh)
            log::error("profiles", "{}: {}", what, why.message());
        return false;
    };
    std::error_code why;
    if (!keepAside.empty()) {
        auto aside = file;
        aside += ".unreadable-" + std::to_string(util::nowMs());
        // The unreadable file is overwritten only once its content is kept.
        if (!util::writeFileAtomic(aside, keepAside, util::kPrivateFileMode, &why))
            return failed(why, "Cannot keep the unreadable profiles.json aside as " + util::pathToUtf8(aside));
        log::warn("profiles", "profiles.json could not be read; its old content is kept in {}", aside);
        std::lock_guard lock(mutex);
        if (unreadableText == keepAside) unreadableText.clear();
    }

    if (!savefail::mayWriteOver("профили", file))
        return failed(std::error_code(EACCES, std::generic_category()), "Cannot read " + util::pathToUtf8(file));

    json doc = json::array();
    bool sealed = true;
    for (auto& [obj, unread] : objects) {
        if (!profile_secrets::sealForStorage(obj, unread)) sealed = false;
        doc.push_back(std::move(obj));
    }
    if (!sealed) log::error("profiles", "Credentials could not be protected and were not stored");

    const std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace);
    if (!util::writeFileAtomic(file, text, util::kPrivateFileMode, &why))
        return failed(why, "Cannot write " + util::pathToUtf8(file));
    unsaved.store(false);
    if (savefail::succeeded("profiles")) log::info("profiles", "Profiles written again after failed saves");
    return true;
}

} // namespace mc
