#pragma once
// A failure deep in a download or an installation, told with the thing it was
// for: "Не удалось скачать Java 17: Не удалось найти сервер…".

#include <string>

namespace mc {

// Called in a catch block: rethrows the error with what it concerns before its
// user text, unless that text names it already. A transfer failure (an
// HttpError, which stays one with its status) reads "Не удалось скачать
// <what>: ", any other "Не удалось установить <what>: ". A cancel passes as it is.
[[noreturn]] void rethrowNaming(const std::string& what);

} // namespace mc
