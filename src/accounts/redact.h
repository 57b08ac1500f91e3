#pragma once
// Keeping secrets out of texts that reach logs and error dialogs, and out of
// texts that leave the machine for analysis.

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mc::auth {

// The text with every occurrence of each non-empty secret replaced by "***".
// For texts a remote service wrote, which may echo what we sent it.
std::string redactSecrets(std::string text, std::initializer_list<std::string_view> secrets);

// The text with whatever is shaped like a credential replaced by "***",
// known or not: the value of anything named as a token, secret, password,
// API key, authorization or credential (JSON, "name=value", "name: value",
// "--name value"; a password however short, also named "pass" or "pwd"), a
// URL's user part ("https://user:password@"), the credential after
// "Bearer"/"Basic", JWT-like strings, "sk-" keys, Microsoft refresh tokens
// ("M.C5…", "M.R3_…"), hex runs of 16 digits or more (decimal numbers such as
// world seeds stay, and so does a build's commit hash), UUIDs in their dashed form,
// e-mail addresses, in UTF-8 or punycode too (not an object's
// "Class@6d06d69c.x"), and long runs that look like base64 (digits, capitals
// and small letters mixed; paths are left).
std::string redactSecretShapes(std::string_view text);

// The text with each home folder as "<home>", the owner's name of any other
// home-folder path ("/home/x", "/Users/x", "C:\Users\x") and the player of
// "Setting user: x" as "<user>", and each name (ignoring ASCII case, 3
// characters or more) as "<user>": as a whole word, and in a path or a file
// name as a segment or a part between separators ("/tmp/hsperfdata_x",
// "x_tools.jar"); never inside a longer word or dotted name ("ServerX",
// "xanimator.jar", "entity.x.X").
std::string redactIdentity(std::string text, const std::vector<std::string>& homes,
                           const std::vector<std::string>& names);

// The text with where the machine and its games are masked: IPv6 addresses,
// and IPv4 ones where an address stands (in a URL, before a port, after a
// host's "/", "ip=" or "Connecting to"; elsewhere four numbers are a version)
// as "<ip>"; host names (dotted names in any case ending in a top-level
// domain; one that is also a word, "menu.online", only where a host stands;
// not a reversed name of code, a class's constant or a host of the game and
// the mod sites) as "<host>"; and the folders of absolute paths as "<path>"
// (the last part, a file's name, stays); the placeholders ("<home>", ...)
// stay as they are.
std::string redactPlaces(std::string_view text);

// The text with each known secret as "***": a long one wherever it stands, a
// short one (under 8 characters) wherever it stands as a word of its own.
std::string redactKnown(std::string text, const std::vector<std::string>& secrets);

// The JSON library's error text without the input excerpt a parse error quotes
// ("last read: '...'"), which could be a piece of a token.
std::string safeJsonError(const nlohmann::json::exception& e);

// A sign-in answer of an unexpected shape (a field of another type, a missing
// part): the Russian text for the user; the library's text (safeJsonError)
// goes to the log under "auth".
std::runtime_error unexpectedAnswer(const nlohmann::json::exception& e);

} // namespace mc::auth
