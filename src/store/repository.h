#pragma once
// Where the two repositories live, what every request to them carries, and
// the small JSON readers the answer parsers share.
//
// Every base address is a setting whose default is the real public address
// (no trailing "/"). The CurseForge API key is a deployment value: the setting
// "curseforge_api_key", else the environment variable OLVANE_CURSEFORGE_API_KEY.
// It is never logged and travels only to the CurseForge API host.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/net/http_json.h"

namespace mc::store {

using json = nlohmann::json;

inline constexpr const char* kCurseKeySetting = "curseforge_api_key";
inline constexpr const char* kCurseKeyEnv = "OLVANE_CURSEFORGE_API_KEY";
// What a CurseForge request without a key says: where the key is set. No
// retry mends it, so the store offers none.
inline constexpr const char* kNoCurseKeyText =
    "Ключ CurseForge API не задан: укажите его в параметре «curseforge_api_key» файла launcher_settings.json "
    "в папке данных или в переменной окружения OLVANE_CURSEFORGE_API_KEY и перезапустите лаунчер";

std::string modrinthApi();       // ".../v2"
std::string modrinthWeb();       // site root, ends in "/"
std::string curseApi();          // ".../v1"
std::string curseCdn();          // file CDN, scheme and host
std::string curseCdnFallback();  // second file CDN on another host
std::string translateApi();      // translation endpoint host

// "Accept: application/json".
http::Headers modrinthHeaders();
// "Accept: application/json", then "x-api-key" with the key (empty when none).
http::Headers curseHeaders();
// The key alone; empty when the deployment gives none or it is malformed
// (anything but printable ASCII would let it split the header).
std::string curseApiKey();

// The CDN path of a CurseForge file: "/files/<id/1000>/<id%1000>/<encoded name>".
std::string curseCdnPath(std::int64_t fileId, const std::string& fileName);

// The decimal mod id of a "curse-" project id; throws std::runtime_error
// unless it is all digits (it goes into URL paths unencoded).
std::string curseNumericId(const std::string& projectId);

// GET with retries as http::getJson, for the CurseForge API: throws when no
// key is configured, and never follows a redirect (custom headers would go
// along to whatever host it names).
json curseGetJson(const std::string& url, int retries = 2);
// POST of compact JSON to the CurseForge API, same rules; never throws for the
// transfer: a missing key is reported in the response's error text.
http::Response cursePostJson(const std::string& url, const json& body, int timeoutSec = 30);

// obj[key] when obj is an object holding an array there, else a shared empty array.
const json& arrayField(const json& obj, std::string_view key);
// Numbers of answers, packs and manifests, never cast out of range. A missing
// key gives 0. When strict, a present value that is not a number (null, a
// text such as "NaN") throws the JSON library's type error, as do the other
// strict reads of an answer; otherwise it gives 0 as well.
//
// A count (downloads, followers, totals): fractions cut toward zero; negative
// or beyond 64 bits is unknown, 0.
std::int64_t countField(const json& obj, std::string_view key, bool strict = true);
// A size in bytes: a whole number from 1 up, else unknown, 0.
std::int64_t sizeField(const json& obj, std::string_view key, bool strict = true);
// A numeric code (release type, relation): the number cut toward zero, 0 when
// beyond 64 bits.
std::int64_t codeField(const json& obj, std::string_view key);
// An id: a whole number from 0 up that T holds; 0 when missing. Another kind
// than a number is the type error of the strict reads; any other number is
// refused with jsonutil::FormatError naming the key: an id is never guessed.
template <class T = std::int64_t>
T idField(const json& obj, std::string_view key);
// obj[key] when it is a string, else "".
std::string stringField(const json& obj, std::string_view key);


// Throws the JSON library's type error ("cannot use value() with ...") when
// j is not an object: the strict readers fail the whole answer on it.
void requireObject(const json& j);

namespace detail {
// The number under key, or null when missing (or, lenient, of another kind).
const json* numberAt(const json& obj, std::string_view key, bool strict);
} // namespace detail

template <class T>
T idField(const json& obj, std::string_view key) {
    const json* v = detail::numberAt(obj, key, true);
    if (!v) return 0;
    const auto n = jsonutil::wholeNumber<T>(*v);
    if (!n || *n < 0) jsonutil::throwFormatError(key);
    return *n;
}

} // namespace mc::store
