#pragma once
// The JSON forms of the HTTP client's short calls.

#include <string>

#include "core/base/json.h"
#include "core/net/http.h"

namespace mc::http {

// One POST of compact JSON; throws nlohmann's type_error for invalid UTF-8
// before sending; never throws for the transfer. stallLimit, carriesSecret: Request's.
Response postJson(const std::string& url, const nlohmann::json& body, Headers headers = {},
                  int timeoutSec = 30, bool stallLimit = true, bool carriesSecret = false);
// Strict parse of the body; throws nlohmann's parse_error, also for nesting
// deeper than jsonutil::kMaxDepth.
nlohmann::json parseJson(const Response& resp);

// GET and parse with retries; 400, 401, 403, 404 end at once; a malformed
// answer is retried. Throws HttpError, or CancelledError when cancelled.
nlohmann::json getJson(const std::string& url, const Headers& headers = {}, int retries = 2);

} // namespace mc::http
