#pragma once
// The networks page's state shared with its background tasks, and those tasks:
// the account check, the sign-in, the link change, the poll of the network
// list and the runner of network actions. The task bodies block (backend
// calls) and are run on the pool by the page; tests call them directly.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "online/accounts.h"
#include "online/networks.h"

namespace mc::pages::networks {

inline constexpr const char* kUnauthorized = "Unauthorized";
inline constexpr double kPollEvery = 5.0;  // seconds of the GUI clock
inline constexpr double kPollNow = -100.0;

struct NetState {
    std::mutex mutex;  // guards every field below
    bool authChecked = false;
    bool authBusy = false;
    backend::AccountInfo account;
    std::string authError;
    // The check of this token signed it out and left authError: the sign-out
    // that follows keeps the message until the user acts.
    std::string errorOutlivesToken;
    // The last check got no answer (the backend unreachable, a nickname not
    // set for want of one): the token stays and the check is offered again.
    bool checkFailed = false;
    bool pollBusy = false;
    double lastPollAt = kPollNow;
    std::vector<backend::Network> networks;
    int networkLimit = -1;
    std::string networksError;
    bool actionBusy = false;
    // What the open create or join dialog's action came to: the dialog closes
    // once formDone is set; a refusal leaves it open with formError.
    bool formDone = false;
    std::string formError;
    std::string checkedToken;
};
using StatePtr = std::shared_ptr<NetState>;

// A text for a toast and its kind (0 info, 1 success, 2 warning, 3 error).
struct Note {
    std::string text;
    int kind = 0;
    bool operator==(const Note&) const = default;
};
using Toaster = std::function<void(const Note&)>;

// ---- with the mutex held ------------------------------------------------------
// The token in use changed: forget the account and what was loaded for it
// (not the message of the check that signed that token out).
void resetForToken(NetState& s);
// The user asks for the check again (a retry, the page shown again after a
// check that got no answer): false when no check is owed.
bool recheckFailed(NetState& s);
// Starts the account check for token: false when there is nothing to check
// (no token: signed out at once), true when the check task must run.
bool beginCheck(NetState& s, const std::string& token);
// A poll is due at GUI time now.
bool pollDue(const NetState& s, double now);
// Marks a poll started at now; returns the token it belongs to.
std::string beginPoll(NetState& s, double now);
// Claims the one action slot; false while another action runs.
bool beginAction(NetState& s);

// ---- task bodies (block; pool workers) -----------------------------------------
// The account check of token; profileName is the active profile's name
// (empty when there is none). Stores the result unless a newer check began.
void runCheck(const StatePtr& s, const std::string& profileName, const std::string& token);

struct SignIn {
    std::string login;     // trimmed
    std::string password;  // as typed
    bool registerNew = false;
    std::string profileId;  // non-empty: the account becomes this profile's link
};
void runSignIn(const StatePtr& s, const SignIn& request);

// One poll of the network list, for the account of token.
void runPoll(const StatePtr& s, const std::string& token);

// Links (or unlinks) the network account and the profile; the note to show.
Note runLink(const std::string& profileId, const std::string& profileName, bool link);

// ---- network actions ---------------------------------------------------------------
using Call = std::function<backend::NetResult()>;
using Done = std::function<void(const backend::NetResult&)>;
// The call's result; an exception becomes a failed result with its message.
backend::NetResult runCall(const Call& call);
// The UI step after an action: frees the slot, asks for a poll; the error
// note on failure (nothing on success).
std::optional<Note> finishAction(NetState& s, const backend::NetResult& result, const std::string& title);
// Runs call on the pool unless an action is running (then drops it); back on
// the UI thread, done after a success, else the error toast.
void netAction(const StatePtr& s, const std::string& title, Call call, Done done, Toaster toast);

} // namespace mc::pages::networks
