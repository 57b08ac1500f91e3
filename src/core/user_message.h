#pragma once
// Any exception turned into the Russian text a user may see. Our own errors
// already carry it; library errors (JSON, file system, memory, system calls,
// programming errors) get a plain Russian sentence instead of their English
// text, which belongs in the log.

#include <exception>
#include <string>
#include <string_view>

namespace mc {

// The Russian text for the error.
std::string userMessage(std::exception_ptr error);
// The error's own text ("unknown exception" for non-standard ones), for logs.
std::string technicalMessage(std::exception_ptr error);
// userMessage, and a WARN line under tag with context and the technical text
// when that differs from what the user sees.
std::string userMessageLogged(std::exception_ptr error, std::string_view tag, std::string_view context);

} // namespace mc
