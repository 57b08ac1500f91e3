/*
 * Adds the name of the affected thing to the exception being handled, rethrowing it once to sort
 * it by type; without an active exception that bare throw would terminate the program.
 */
#include "core/net/failure_naming.h"

#include <exception>
#include <stdexcept>

#include "core/base/jobs.h"
#include "core/base/user_message.h"
#include "core/net/http.h"

namespace mc {

void rethrowNaming(const std::string& what) {
    const std::exception_ptr error = std::current_exception();
    const std::string text = userMessage(error);
    try {
        throw;
    } catch (const CancelledError&) {
        throw;
    } catch (const HttpError& e) {
        // Text already naming it passes unchanged, so nested calls don't stack prefixes.
        if (text.find(what) != std::string::npos) throw;
        throw HttpError("Не удалось скачать " + what + ": " + text, e.status);
    } catch (...) {
        if (text.find(what) != std::string::npos) throw;
        throw std::runtime_error("Не удалось установить " + what + ": " + text);
    }
}

} // namespace mc
