/*
 * Translates text of any length by cutting it into pieces small enough for one GET request each.
 * translate sends the pieces from translationPieces in order and appends the translated segments
 * to one string. A failed request throws, and the text gathered from earlier pieces is lost with
 * it.
 */
#include "store/translate.h"

#include <stdexcept>

#include "core/base/user_message.h"
#include "core/files/util.h"
#include "core/net/http_json.h"
#include "store/repository.h"

namespace mc::store {

namespace {

// Counted in bytes before URL encoding, which makes the request itself longer.
constexpr std::size_t kPiece = 4500;

// UTF-8 continuation bytes have the form 10xxxxxx: 0x9F masks to 0x80 and matches, while the lead
// byte 0xD0 masks to 0xC0 and does not.
bool isContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

} // namespace

// The pieces joined together give the text back unchanged; an empty text gives no pieces, so
// translate then sends nothing.
std::vector<std::string> translationPieces(const std::string& text) {
    std::vector<std::string> pieces;
    std::size_t c = 0;
    while (c < text.size()) {
        std::size_t window = std::min(kPiece, text.size() - c);
        if (c + window >= text.size()) {
            pieces.push_back(text.substr(c));
            break;
        }
        std::size_t end = c + kPiece;  // one past the window
        // text[end] exists because the last piece was handled above. rfind may run back into
        // earlier pieces, so lf > c rejects a line feed found there.
        std::size_t lf = text.rfind('\n', end);
        if (lf != std::string::npos && lf > c) {
            end = lf + 1;
        } else {
            // Back up to the start of a character cut by the window; a window
            // that is all continuation bytes (not UTF-8) is cut where it is.
            std::size_t e = end;
            while (e > c && isContinuation(static_cast<unsigned char>(text[e]))) --e;
            if (e > c) end = e;
        }
        pieces.push_back(text.substr(c, end - c));
        c = end;
    }
    return pieces;
}

std::string translate(const std::string& text, const std::string& lang) {
    std::string out;
    for (const auto& piece : translationPieces(text)) {
        std::string url = translateApi() + "/translate_a/single?client=gtx&sl=auto&tl=" + util::urlEncode(lang) +
                          "&dt=t&q=" + util::urlEncode(piece);
        http::Response resp = http::get(url, {}, 15);
        if (resp.error.empty() && resp.status == 429)
            throw std::runtime_error("Переводчик недоступен: " + httpStatusMessage(resp.status));
        if (!resp.error.empty() || resp.status < 200 || resp.status > 299)
            throw std::runtime_error("Переводчик недоступен");
        json answer = http::parseJson(resp);
        if (answer.is_null() || (answer.is_array() && answer.empty())) continue;
        // Element 0 lists the segments, and a segment's own element 0 is its translated text;
        // entries of another shape are skipped.
        const json& segments = answer.at(0);
        if (!segments.is_array()) continue;
        for (const auto& seg : segments)
            if (seg.is_array() && !seg.empty() && seg.at(0).is_string()) out += seg.at(0).get<std::string>();
    }
    return out;
}

} // namespace mc::store
