#pragma once
// Addresses and fixed identifiers of the Microsoft account, Xbox Live and game
// services. Every address we call is a setting whose default is the real public
// one, so tests can point it at 127.0.0.1. Values come back without a trailing
// "/". The identifiers sent inside request bodies (site name, relying parties,
// scope) name the real services and do not follow the address settings.

#include <string>

namespace mc::auth {

// Setting names of the addresses.
inline constexpr const char* kMsOAuthSetting = "service_ms_oauth";
inline constexpr const char* kXboxUserAuthSetting = "service_xbox_user_auth";
inline constexpr const char* kXstsSetting = "service_xbox_xsts";
inline constexpr const char* kGameServicesSetting = "service_minecraft_services";

std::string msOAuthHost();      // + "/oauth20_connect.srf", "/oauth20_token.srf"
std::string xboxUserAuthHost(); // + "/user/authenticate"
std::string xstsHost();         // + "/xsts/authorize"
std::string gameServicesHost(); // + "/authentication/login_with_xbox", "/minecraft/profile", ...

// Setting "ms_client_id" when non-empty, else the built-in client id. Read on every call.
std::string clientId();
// The built-in client id, used while ms_client_id is empty.
std::string builtInClientId();
// The client id of sign-in data written before the id was recorded in it.
std::string legacyClientId();

// "service::user.auth.xboxlive.com::MBI_SSL"
std::string xboxScope();
// "Properties"/"SiteName" of the user-token request.
inline constexpr const char* kXboxSiteName = "user.auth.xboxlive.com";
inline constexpr const char* kXboxRelyingParty = "http://auth.xboxlive.com";
inline constexpr const char* kGameServicesRelyingParty = "rp://api.minecraftservices.com/";
// Shown when the device-code answer names no link page.
inline constexpr const char* kMicrosoftLinkPage = "https://www.microsoft.com/link";
// Named in the Xbox account messages.
inline constexpr const char* kXboxWebsite = "https://www.xbox.com";

} // namespace mc::auth
