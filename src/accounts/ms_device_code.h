#pragma once
// Microsoft sign-in by device code (OAuth 2.0 device authorization grant):
// ask for a user code, then poll the token endpoint until the user approved
// on the link page, and run the Xbox chain with the tokens obtained.

#include <functional>
#include <string>

#include "accounts/ms_chain.h"
#include "core/base/jobs.h"

namespace mc {

struct DeviceCode {
    std::string userCode;         // typed by the user on the link page
    std::string deviceCode;       // polled with; never shown or logged
    std::string verificationUri;  // the link page
    int interval = 5;             // seconds between polls asked for by the service
    int expiresIn = 900;          // lifetime of the codes, seconds
};

} // namespace mc

namespace mc::auth {

// Waits the given milliseconds. Tests pass one that moves a fake clock.
using SleepFn = std::function<void(int ms)>;

DeviceCode startDeviceCode();
// Polls until the sign-in ends; raises CancelledError within one 100 ms step
// of a cancel. An empty sleep function sleeps for real.
MsLoginResult pollDeviceCode(DeviceCode& code, const CancelToken* cancel, const SleepFn& sleep = {});

} // namespace mc::auth
