/*
 * Holds the rules and data steps behind the profiles page, apart from its drawing. The card and
 * grid functions are plain calculations, while saveNickname writes to ProfileStore. The link call
 * is the part that crosses threads: runLink marks a shared LinkState busy, runs the call on the
 * pool and records the outcome, and the page reads copies through snapshot. Access to that state
 * goes through its mutex.
 */
#include "pages/profiles_model.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include <re2/re2.h>

#include "accounts/profile_store.h"
#include "core/base/main_thread.h"
#include "core/base/text.h"
#include "core/base/thread_pool.h"
#include "core/base/user_message.h"

namespace mc::pages::profiles {

bool isValidNick(const std::string& nick) {
    // Compiled once and never destroyed, so it stays usable while the program shuts down.
    // FullMatch has to cover the whole text: "Steve" passes, "ab" is too short and "Steve!" has a
    // wrong character.
    static const RE2& rule = *new RE2("[A-Za-z0-9_]{3,16}");
    return RE2::FullMatch(nick, rule);
}

bool isMicrosoft(const Profile& p) { return p.type == "microsoft"; }

std::string displayName(const Profile& p) {
    if (isMicrosoft(p) && p.authData.is_object()) {
        auto it = p.authData.find("name");
        if (it != p.authData.end() && it->is_string()) return it->get<std::string>();
    }
    return p.name;
}

std::string kindLabel(const Profile& p) {
    if (!isMicrosoft(p)) return "Офлайн";
    return p.isDemo() ? "Microsoft · демо" : "Microsoft";
}

std::string networkName(const LanAccount& lan) { return lan.nickname.empty() ? lan.login : lan.nickname; }

float Grid::x(std::size_t i) const { return float(i % std::size_t(columns)) * (cardWidth + gap); }
float Grid::y(std::size_t i) const { return float(i / std::size_t(columns)) * (cardHeight + gap); }

// Width 1000 at scale 1 gives 3 columns of (1000 - 28) / 3 = 324; 324 - 226 = 98 is under 100, so
// the buttons go below and the height is 142. Seven cards then take (7 + 2) / 3 = 3 rows.
Grid grid(float available, std::size_t count, float scale) {
    Grid g;
    g.columns = std::max(1, int(available / (330.0f * scale)));
    g.gap = 14.0f * scale;
    g.cardHeight = 96.0f * scale;
    g.cardWidth = (available - float(g.columns - 1) * g.gap) / float(g.columns);
    // beside the buttons the text keeps the card's width less 226 (head, buttons, margins)
    g.buttonsBelow = g.cardWidth - 226.0f * scale < 100.0f * scale;
    if (g.buttonsBelow) g.cardHeight = 142.0f * scale;
    g.rows = int((count + std::size_t(g.columns) - 1) / std::size_t(g.columns));
    return g;
}

Profile saveNickname(const std::string& editId, const std::string& nick) {
    // an edit changes the name of the stored profile; one removed meanwhile stays removed
    if (!editId.empty())
        return ProfileStore::instance().update(editId, [&nick](Profile& p) {
            p.name = nick;
            p.type = "offline";
        });
    Profile p;  // offline, classic, nothing else
    p.name = nick;
    return ProfileStore::instance().upsert(std::move(p));
}

// Works on its own copy, so the stored profile keeps its expiry; without a meta object nothing is
// changed.
Profile expiredCopy(Profile p) {
    if (p.authData.is_object()) {
        auto meta = p.authData.find("meta");
        if (meta != p.authData.end() && meta->is_object()) (*meta)["exp"] = 0;
    }
    return p;
}

LinkView snapshot(LinkState& state) {
    std::lock_guard lock(state.mutex);
    return {state.busy, state.error};
}

void clearError(LinkState& state) {
    std::lock_guard lock(state.mutex);
    state.error.clear();
}

bool maySend(bool busy, const std::string& login, const std::string& password) {
    return !busy && !util::trim(login).empty() && !password.empty();
}

bool runLink(const std::shared_ptr<LinkState>& state, std::function<backend::AccountInfo()> call,
             std::function<void()> onSuccess) {
    {
        std::lock_guard lock(state->mutex);
        // Tested and set under one lock, so two quick clicks cannot both start a call.
        if (state->busy) return false;
        state->busy = true;
        state->error.clear();
    }
    ThreadPool::instance().enqueue([state, call = std::move(call), onSuccess = std::move(onSuccess)] {
        bool ok = false;
        std::string error;
        try {
            // Runs without the lock, so the page can go on reading the state meanwhile.
            const backend::AccountInfo info = call();
            ok = info.ok;
            error = info.error;
        } catch (const std::exception&) {
            error = userMessageLogged(std::current_exception(), "accounts", "Network account");
        }
        {
            std::lock_guard lock(state->mutex);
            state->busy = false;
            if (!ok) state->error = error.empty() ? "Ошибка" : error;
        }
        if (ok && onSuccess) postToMain(onSuccess);
        wakeMainThread();
    });
    return true;
}

} // namespace mc::pages::profiles
