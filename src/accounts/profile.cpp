#include "accounts/profile.h"

#include "core/base/json.h"

using nlohmann::json;

namespace mc {

namespace {

std::string str(const json& j, const char* key, const char* def) {
    auto it = j.find(key);
    if (it == j.end()) return def;
    return it->get<std::string>();
}

} // namespace

Profile Profile::fromJson(const json& j) {
    if (!j.is_object())
        throw json::type_error::create(302, std::string("type must be object, but is ") + j.type_name(), &j);
    Profile p;
    p.raw = j;
    p.id = str(j, "id", "");
    p.name = str(j, "name", "Player");
    p.type = str(j, "type", "offline");
    p.uuid = str(j, "uuid", "");
    p.avatar = str(j, "avatar", "");
    p.skin = str(j, "skin", "");
    p.skinModel = str(j, "skinModel", "classic");
    if (auto it = j.find("authData"); it != j.end()) p.authData = *it;
    if (auto it = j.find("lanAccount"); it != j.end() && it->is_object()) {
        p.lanAccount.token = str(*it, "token", "");
        p.lanAccount.login = str(*it, "login", "");
        p.lanAccount.nickname = str(*it, "nickname", "");
    }
    if (p.type == "microsoft" && p.uuid.empty() && p.authData.is_object())
        p.uuid = str(p.authData, "uuid", "");
    return p;
}

json Profile::toJson() const {
    json j = raw.is_object() ? raw : json::object();
    j["id"] = id;
    j["name"] = name;
    j["type"] = type;
    jsonutil::setOrErase(j, "uuid", uuid);
    jsonutil::setOrErase(j, "avatar", avatar);
    jsonutil::setOrErase(j, "skin", skin);
    j["skinModel"] = skinModel;
    if (authData.is_null()) j.erase("authData");
    else j["authData"] = authData;
    if (lanAccount.token.empty()) {
        j.erase("lanAccount");
    } else {
        j["lanAccount"] = json{{"token", lanAccount.token},
                               {"login", lanAccount.login},
                               {"nickname", lanAccount.nickname}};
    }
    return j;
}

bool Profile::isDemo() const {
    if (!authData.is_object()) return false;
    auto meta = authData.find("meta");
    if (meta == authData.end() || !meta->is_object()) return false;
    auto demo = meta->find("demo");
    return demo != meta->end() && demo->is_boolean() && demo->get<bool>();
}

} // namespace mc
