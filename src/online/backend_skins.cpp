/*
 * Keeps a profile's skin on the backend in step with the local file. Upload and reset share one
 * course: hold the profile, load it, check the network account, call the server, and only then
 * change the stored sync mark. The mark lets a later unforced upload end before any network
 * traffic. Expected failures come back as text in the result; a result with neither success nor
 * text means the call did not apply to this profile.
 */
#include "online/backend_skins.h"

#include <optional>
#include <stdexcept>
#include <system_error>

#include "accounts/profile_store.h"
#include "core/base/log.h"
#include "core/base/ownership.h"
#include "core/base/text.h"
#include "core/base/user_message.h"
#include "core/files/files.h"
#include "core/files/hash.h"
#include "core/net/http_json.h"
#include "online/accounts.h"
#include "online/backend.h"

namespace mc::backend {

using nlohmann::json;

bool hasSkin(const std::string& name) {
    http::Response resp = http::get(baseUrl() + "/api/skin/info?name=" + util::urlEncode(name), {}, 5);
    // The status is checked here because this answer does not go through checkResponse.
    if (!resp.error.empty() || resp.status < 200 || resp.status > 299) return false;
    try {
        json j = parseBody(resp);
        // The object test must come first, since value() throws on any other kind of JSON.
        return j.is_object() && j.value("has_skin", false);
    } catch (const std::exception&) {
        return false;
    }
}

bool checkSkinAccount(const Profile& p, const std::string& t, SkinResult& result) {
    if (t.empty()) {
        result.error = "Войдите в аккаунт сети (Сети → вход или привязка профиля), чтобы скин видели другие игроки";
        return false;
    }
    AccountInfo a = me(t);
    if (!a.ok) {
        result.error = a.error.empty() ? "Сервер недоступен" : a.error;
        return false;
    }
    // An account without a nickname takes the profile's name on the server. The local copy is then
    // set as well, so the comparison below sees the new name without asking again.
    if (a.nickname.empty()) {
        std::string serverError;
        if (!setNickname(p.name, &serverError, t)) {
            result.error = "Не удалось задать ник «" + p.name + "»: " + serverError;
            return false;
        }
        a.nickname = p.name;
    }
    // Case is ignored: the nickname "Steve" fits a profile called "steve".
    if (util::toLower(a.nickname) == util::toLower(p.name)) return true;
    result.error = "Ник аккаунта сети «" + a.nickname + "» не совпадает с именем профиля «" + p.name +
                   "» — в игре скин увидят только под ником аккаунта";
    return false;
}

namespace {

// A skin sync works on the profile until its mark is stored.
std::optional<own::Hold> holdForSkin(const std::string& profileId, SkinResult& r) {
    // Only a busy profile becomes an error text; other exceptions pass on to the caller.
    try {
        return own::tryTake({{own::profileKey(profileId), own::Use::Keep}}, "Синхронизация скина");
    } catch (const own::BusyError& e) {
        r.error = e.what();
        return std::nullopt;
    }
}

// Skins are a few kilobytes; the picker takes none past this.
constexpr std::uint64_t kMaxSkinUploadBytes = 1u << 20;

// The player's skin file into body; false with r.error told when it cannot be
// read (a FIFO or a device in its place is refused at once, never waited on).
bool readSkinFile(const std::filesystem::path& file, std::string& body, SkinResult& r) {
    util::InputFile in = util::InputFile::open(file, kMaxSkinUploadBytes);
    std::error_code why = in.error();
    if (in.ok()) {
        if (std::optional<std::string> bytes = in.readRest()) {
            body = std::move(*bytes);
            return true;
        }
        // errno has to be read straight after the failed read, before another call can overwrite
        // it.
        why = std::error_code(errno, std::generic_category());
    }
    r.error = why == std::errc::no_such_file_or_directory ? std::string("Файл скина не найден")
                                                          : unreadFileText(util::pathToUtf8(file.filename()), why);
    return false;
}

} // namespace

// A change of the file, model, name or token gives a different mark, so the next unforced upload
// is sent. A change in the name's letter case alone does not. The token goes in as 12 hex digits
// of its hash, so the profile's mark does not contain the token itself.
std::string skinSyncMark(const std::string& fileSha256, const Profile& p, const std::string& token) {
    return fileSha256 + "|" + p.skinModel + "|" + util::toLower(p.name) + "|" +
           hash::sha256Hex(token).substr(0, 12);
}

SkinResult uploadSkin(const std::string& profileId, bool force) {
    SkinResult r;
    // Taken before the profile is loaded and kept in a local until the function returns, so the
    // reading, the request and the storing of the mark all happen under one hold.
    const std::optional<own::Hold> hold = holdForSkin(profileId, r);
    if (!hold) return r;
    std::optional<Profile> p = ProfileStore::instance().find(profileId);
    // Returns with ok false and no error text: there is nothing to upload for such a profile.
    if (!p || p->type == "microsoft" || p->skin.empty()) return r;
    // Read once, then hashed and sent: what is marked as sent is what was sent.
    std::string body;
    if (!readSkinFile(util::utf8ToPath(p->skin), body, r)) return r;
    const std::string t = tokenForProfile(profileId);
    const std::string mark = skinSyncMark(hash::sha256Hex(body), *p, t);
    // The object test protects value(), which throws on other JSON kinds. A match reports success
    // without contacting the server; force skips the comparison altogether.
    if (!force && p->raw.is_object() && p->raw.value("skinSync", std::string()) == mark) {
        r.ok = true;
        return r;
    }
    if (!checkSkinAccount(*p, t, r)) return r;

    http::Request req;
    // Any model other than "slim", an empty one included, is sent as classic.
    req.url = baseUrl() + "/api/skin/upload?model=" + (p->skinModel == "slim" ? "slim" : "classic");
    req.method = "POST";
    // The body is moved out here, so its hash has to be taken earlier.
    req.body = std::move(body);
    req.headers = authHeaders(t);
    req.headers.emplace_back("Content-Type", "image/png");
    req.timeout = 20;
    req.connectTimeout = 10;
    req.followRedirects = true;
    std::string error;
    // The mark is written only after the server accepts, so a rejected upload is tried again next
    // time.
    if (!checkResponse(send(req), error)) {
        r.error = "Сервер не принял скин: " + error;
        return r;
    }
    try {
        // Changes just the mark in the profile handed in by the store. Writing back the copy
        // loaded earlier could undo changes made to other fields during the upload.
        ProfileStore::instance().update(profileId, [&mark](Profile& now) {
            // Indexing by key throws on an array or a plain value, so anything but an object is
            // replaced first.
            if (!now.raw.is_object()) now.raw = json::object();
            now.raw["skinSync"] = mark;
        });
    } catch (const std::runtime_error& e) {
        // The server already has the skin at this point, but the call still reports failure
        // because the mark could not be stored.
        r.error = e.what();
        return r;
    }
    log::info("backend", "Skin of {} uploaded to the server", p->name);
    r.ok = true;
    return r;
}

SkinResult resetSkin(const std::string& profileId) {
    SkinResult r;
    const std::optional<own::Hold> hold = holdForSkin(profileId, r);
    if (!hold) return r;
    std::optional<Profile> p = ProfileStore::instance().find(profileId);
    if (!p || p->type == "microsoft") return r;
    const std::string t = tokenForProfile(profileId);
    if (!checkSkinAccount(*p, t, r)) return r;
    std::string error;
    if (!checkResponse(sendJson(baseUrl() + "/api/skin/reset", json::object(), authHeaders(t), 15), error)) {
        r.error = error;
        return r;
    }
    try {
        // Without a mark, the next unforced upload cannot be skipped, even for the same file.
        // Erasing a key that is not there does nothing.
        ProfileStore::instance().update(profileId, [](Profile& now) {
            if (now.raw.is_object()) now.raw.erase("skinSync");
        });
    } catch (const std::runtime_error& e) {
        r.error = e.what();
        return r;
    }
    r.ok = true;
    return r;
}

} // namespace mc::backend
