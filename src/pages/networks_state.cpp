/*
 * Runs the account check, sign-in, list poll and network actions behind the networks page.
 * Starting a check, poll or action marks it in NetState under the mutex; the blocking backend call
 * then runs without the lock, which is taken again to store the answer. checkedToken ties an
 * answer to its account: a check or poll whose token no longer matches stores no result. The busy
 * flags keep a second task of the same kind from starting, so a task must release its flag or
 * leave it to a newer owner.
 */
#include "pages/networks_state.h"

#include <exception>
#include <utility>

#include "core/base/main_thread.h"
#include "core/base/thread_pool.h"
#include "core/base/user_message.h"
#include "online/backend.h"

namespace mc::pages::networks {

void resetForToken(NetState& s) {
    s.account = {};
    s.networks.clear();
    s.networksError.clear();
    // checkedToken still holds the old token here, since beginCheck replaces it later. If
    // errorOutlivesToken equals it, runCheck signed that token out and its message survives;
    // clearing the marker next limits this to one reset.
    if (s.errorOutlivesToken.empty() || s.errorOutlivesToken != s.checkedToken) s.authError.clear();
    s.errorOutlivesToken.clear();
    s.checkFailed = false;
    s.authChecked = false;
    // pollBusy is not reset with the others: a running poll clears it itself when it returns.
    s.authBusy = false;
    s.lastPollAt = kPollNow;
}

bool recheckFailed(NetState& s) {
    if (!s.checkFailed || s.authBusy) return false;
    s.checkFailed = false;
    s.authChecked = false;
    s.authError.clear();
    return true;
}

bool beginCheck(NetState& s, const std::string& token) {
    // Recorded even when empty, so tasks still running for the previous token no longer match.
    s.checkedToken = token;
    if (token.empty()) {
        s.authChecked = true;
        s.account = {};
        return false;
    }
    s.authBusy = true;
    return true;
}

// After a poll started at 8.0 the next is due at 13.0. kPollNow lies so far below zero that any
// clock value from 0 on is due.
bool pollDue(const NetState& s, double now) { return !s.pollBusy && now - s.lastPollAt >= kPollEvery; }

std::string beginPoll(NetState& s, double now) {
    s.pollBusy = true;
    s.lastPollAt = now;
    return s.checkedToken;
}

bool beginAction(NetState& s) {
    if (s.actionBusy) return false;
    s.actionBusy = true;
    return true;
}

void runCheck(const StatePtr& s, const std::string& profileName, const std::string& token) {
    backend::AccountInfo r = backend::me(token);
    std::string message;
    // Read after the blocking call, because the token may have changed meanwhile; an outdated
    // check must not sign out the new token or sync a profile.
    const bool same = backend::currentToken() == token;
    bool signOut = false;
    if (!r.ok) {
        if (r.error == kUnauthorized && same) {
            if (backend::currentLinkedProfileId())
                message = "Вход в аккаунт сети устарел — войдите снова (привязка к профилю снята)";
            signOut = true;
        }
    } else if (r.nickname.empty()) {
        // the network needs a nickname: the active profile's name becomes it
        bool failed = true;
        bool taken = false;
        std::string why;
        if (profileName.empty()) {
            message = "Создайте и выберите профиль игрока";
        } else if (backend::setNickname(profileName, &why, token, &taken)) {
            // Reads the account again, now that the nickname is set. If this read fails, the check
            // ends as unanswered unless the error is kUnauthorized.
            r = backend::me(token);
            failed = false;
        } else if (taken) {
            message = "Никнейм «" + profileName + "» уже занят";
        } else {
            // no answer is no refusal: the sign-in and the link stay, the next check tries again
            message = "Не удалось задать никнейм «" + profileName + "»: " + why;
        }
        if (failed) {
            r.ok = false;
            signOut = same && (taken || profileName.empty());
        }
    }
    if (r.ok && same) {
        r.syncLinkedProfile();
        backend::setStatus("online");
    }
    if (signOut) {
        // the page sees the sign-out as a new token and resets: the message
        // is left where that reset keeps it
        {
            std::lock_guard lock(s->mutex);
            if (s->checkedToken != token) return;
            if (!message.empty()) {
                s->authError = message;
                s->errorOutlivesToken = token;
            }
        }
        // Must follow the storing of the message: otherwise the page could notice the token change
        // and reset before errorOutlivesToken protects the text. The mutex is already released
        // here.
        backend::logout();
    }

    {
        std::lock_guard lock(s->mutex);
        if (s->checkedToken != token) return;  // a newer token is being checked
        if (!message.empty()) s->authError = message;
        else if (r.ok || r.error == kUnauthorized) s->authError.clear();
        else s->authError = r.error;
        // no answer is no refusal: the sign-in stays and the check may run again
        s->checkFailed = !r.ok && !signOut && r.error != kUnauthorized;
        // Moved only now, because the lines above still read r.ok and r.error.
        s->account = std::move(r);
        s->authChecked = true;
        s->authBusy = false;
        s->lastPollAt = kPollNow;
    }
    wakeMainThread();
}

void runSignIn(const StatePtr& s, const SignIn& request) {
    std::string before;
    {
        std::lock_guard lock(s->mutex);
        // Kept to tell, after the blocking call, whether the page has already begun checking the
        // new token.
        before = s->checkedToken;
    }
    backend::AccountInfo r;
    if (!request.profileId.empty())
        r = backend::loginOrRegisterForProfile(request.profileId, request.login, request.password, request.registerNew);
    else if (request.registerNew)
        r = backend::registerAccount(request.login, request.password, true);
    else
        r = backend::login(request.login, request.password, true);
    {
        std::lock_guard lock(s->mutex);
        if (!r.ok) {
            // authChecked is left as it was, so the sign-in form returns with the error.
            s->authBusy = false;
            s->authError = r.error.empty() ? "Ошибка авторизации" : r.error;
        } else if (s->checkedToken == before) {
            // the next frame checks the new token
            s->authBusy = false;
            s->authChecked = false;
        }
        // else the page saw the new token first and its check already runs:
        // that check owns the busy flag, and a second one would only repeat it
    }
    wakeMainThread();
}

void runPoll(const StatePtr& s, const std::string& token) {
    std::string error;
    std::int32_t limit = -1;
    std::vector<backend::Network> list = backend::myNetworks(&error, &limit);
    {
        std::lock_guard lock(s->mutex);
        // Cleared before the token test: returning with it still set would keep pollDue false for
        // good.
        s->pollBusy = false;
        // the account changed meanwhile: this answer is about the previous one
        if (s->checkedToken != token) return;
        // On an error the last list and limit stay, with the message beside them.
        if (!error.empty()) {
            s->networksError = error;
        } else {
            s->networks = std::move(list);
            s->networkLimit = limit;
            s->networksError.clear();
        }
        // With the account emptied and the check counted as done, chooseView falls back to the
        // sign-in form.
        if (error == kUnauthorized) {
            s->account = {};
            s->authChecked = true;
        }
    }
    wakeMainThread();
}

Note runLink(const std::string& profileId, const std::string& profileName, bool link) {
    if (!link) {
        backend::unlinkProfile(profileId);
        return {"Аккаунт отвязан от профиля «" + profileName + "»", 0};
    }
    // Linking goes by profileId; profileName only serves the note's text.
    backend::AccountInfo a = backend::linkAccount(profileId);
    if (a.ok) return {"Аккаунт сети привязан к профилю «" + profileName + "»", 1};
    return {"Привязка: " + a.error, 3};
}

backend::NetResult runCall(const Call& call) {
    backend::NetResult r;
    try {
        // An exception escaping from here would skip the UI step that calls finishAction, and
        // actionBusy would stay set.
        r = call();
    } catch (const std::exception&) {
        r = {};
        r.error = userMessageLogged(std::current_exception(), "networks", "Network request");
    }
    return r;
}

std::optional<Note> finishAction(NetState& s, const backend::NetResult& result, const std::string& title) {
    s.actionBusy = false;
    // Asks for a fresh list after a failure as well as a success; a poll already running has to
    // end first.
    s.lastPollAt = kPollNow;
    if (result.ok) return std::nullopt;
    return Note{title + ": " + (result.error.empty() ? std::string("ошибка") : result.error), 3};
}

void netAction(const StatePtr& s, const std::string& title, Call call, Done done, Toaster toast) {
    {
        std::lock_guard lock(s->mutex);
        // Claimed before the task is queued, so a second click is dropped even while the first
        // waits for a worker. The drop is silent: neither done nor toast runs.
        if (!beginAction(*s)) return;
    }
    // The captured s keeps the state alive if the page goes first. Without mutable the captures
    // would be const, and std::move below would copy the callbacks.
    ThreadPool::instance().enqueue([s, title, call = std::move(call), done = std::move(done),
                                    toast = std::move(toast)]() mutable {
        backend::NetResult result = runCall(call);
        postToMain([s, title, result = std::move(result), done = std::move(done), toast = std::move(toast)] {
            std::optional<Note> failed;
            {
                std::lock_guard lock(s->mutex);
                failed = finishAction(*s, result, title);
            }
            if (!failed) {
                // Runs with the mutex released, as does toast, so the callback may lock it or
                // start another netAction; one thread cannot lock a std::mutex twice.
                if (done) done(result);
            } else if (toast) {
                toast(*failed);
            }
        });
    });
}

} // namespace mc::pages::networks
