#pragma once
// The Microsoft sign-in dialog: a device-code sign-in run as a job, the code
// shown for the user to type on Microsoft's page, and the resulting profile
// stored and made current. Opened by setting the App's msLoginOpen.

#include <memory>
#include <mutex>
#include <string>

#include "core/base/jobs.h"

namespace mc {
class App;
}

namespace mc::common {

// Shared by the dialog and its job; the job keeps it alive after the dialog
// forgot it.
struct MsState {
    std::shared_ptr<Job> job;  // set by the UI thread right after the start
    std::mutex mutex;          // guards the three texts
    std::string userCode;
    std::string verificationUri;
    std::string error;
};

// Once per frame on the UI thread: draws the dialog while *open, starts the
// sign-in when it opens and cancels it when it closes early.
void drawMicrosoftLogin(App& app, bool* open);

} // namespace mc::common
