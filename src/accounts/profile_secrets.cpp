#include "accounts/profile_secrets.h"

#include <optional>
#include <string>

#include "accounts/secret_box.h"

using nlohmann::json;

namespace mc::profile_secrets {

namespace {

// One credential: its holder object, its key, and the key of its lock mark
// (null where no mark is kept).
struct Slot {
    json* holder;
    const char* key;
    const char* lockKey;
};

json* objectAt(json& parent, const char* key) {
    if (!parent.is_object()) return nullptr;
    auto it = parent.find(key);
    return it != parent.end() && it->is_object() ? &*it : nullptr;
}

template <class F>
void forEachSlot(json& obj, F&& f) {
    if (json* lan = objectAt(obj, "lanAccount")) f(Slot{lan, "token", nullptr});
    if (json* auth = objectAt(obj, "authData")) {
        f(Slot{auth, "access_token", kAccessTokenLocked});
        if (json* meta = objectAt(*auth, "meta")) f(Slot{meta, "refresh", kRefreshLocked});
    }
}

json* stringAt(json& holder, const char* key) {
    auto it = holder.find(key);
    return it != holder.end() && it->is_string() ? &*it : nullptr;
}

} // namespace

bool openStored(json& obj) {
    bool locked = false;
    forEachSlot(obj, [&](const Slot& s) {
        json* v = stringAt(*s.holder, s.key);
        if (!v) return;
        const std::string stored = v->get<std::string>();
        if (std::optional<std::string> plain = secret::unprotect(stored)) {
            *v = std::move(*plain);
            return;
        }
        locked = true;
        *v = "";
        if (s.lockKey) (*s.holder)[s.lockKey] = stored;
    });
    return locked;
}

bool sealForStorage(json& obj, bool keepProtected) {
    bool ok = true;
    forEachSlot(obj, [&](const Slot& s) {
        json lockMark;
        if (s.lockKey) {
            if (auto it = s.holder->find(s.lockKey); it != s.holder->end()) {
                lockMark = *it;
                s.holder->erase(it);
            }
        }
        json* v = stringAt(*s.holder, s.key);
        if (!v) return;
        const std::string plain = v->get<std::string>();
        if (plain.empty()) {
            if (lockMark.is_string() && secret::isProtected(lockMark.get<std::string>())) *v = lockMark;
            return;
        }
        if (keepProtected && secret::isProtected(plain)) return;
        if (std::optional<std::string> sealed = secret::protect(plain)) {
            *v = std::move(*sealed);
        } else {
            *v = "";
            ok = false;
        }
    });
    return ok;
}

} // namespace mc::profile_secrets
