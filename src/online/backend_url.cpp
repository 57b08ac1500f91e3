#include "online/backend_url.h"

#include "core/settings.h"

namespace mc::backend {

namespace {
constexpr const char* kDefaultServerUrl = "https://olvane.ru/olvane";
}

std::string baseUrl() {
    std::string url = Settings::instance().get<std::string>("server_url", kDefaultServerUrl);
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

} // namespace mc::backend
