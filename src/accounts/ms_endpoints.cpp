#include "accounts/ms_endpoints.h"

#include "core/files/settings.h"
#include "core/net/services.h"

namespace mc::auth {

namespace {

std::string base(const char* key, const char* publicDefault) {
    return services::baseAddress(key, publicDefault);
}

// Public client ids of the Xbox Live sign-in (16 hex digits each).
constexpr const char* kDefaultClientId = "000000004C12AE6F";
constexpr const char* kLegacyClientId = "00000000402B5328";

} // namespace

std::string msOAuthHost() { return base(kMsOAuthSetting, "https://login.live.com"); }
std::string xboxUserAuthHost() { return base(kXboxUserAuthSetting, "https://user.auth.xboxlive.com"); }
std::string xstsHost() { return base(kXstsSetting, "https://xsts.auth.xboxlive.com"); }
std::string gameServicesHost() { return base(kGameServicesSetting, "https://api.minecraftservices.com"); }

std::string clientId() {
    std::string id = Settings::instance().get<std::string>("ms_client_id", "");
    return id.empty() ? std::string(kDefaultClientId) : id;
}

std::string builtInClientId() { return kDefaultClientId; }

std::string legacyClientId() { return kLegacyClientId; }

std::string xboxScope() { return std::string("service::") + kXboxSiteName + "::MBI_SSL"; }

} // namespace mc::auth
