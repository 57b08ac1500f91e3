#pragma once
// Machine translation of a project description through the public web endpoint.

#include <string>
#include <vector>

namespace mc::store {

// Pieces of at most 4500 bytes (4501 when a line feed ends the 4501st byte),
// cut after the last line feed of the window where there is one, and never
// inside a UTF-8 character.
std::vector<std::string> translationPieces(const std::string& text);

// Throws std::runtime_error("Переводчик недоступен") when a request fails
// (followed by the status message for too many requests), and
// the JSON library's errors for answers that are not JSON or not an array.
std::string translate(const std::string& text, const std::string& lang);

} // namespace mc::store
