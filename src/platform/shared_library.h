#pragma once
// A system library opened when a feature first needs it, so the start-up
// does not load it (and all it pulls in) for a sound or an archive that may
// never come.

#include <dlfcn.h>

#include <optional>

namespace mc::platform {

class SharedLibrary {
public:
    // soname like "libmpg123.so.0"; a library that is missing leaves loaded() false
    explicit SharedLibrary(const char* soname) : handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {}
    // kept open: its functions may still run on other threads at exit
    ~SharedLibrary() = default;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    // The function of that name with the type of the declaration f names; null when missing.
    template <class F>
    F* symbol(const char* name, F* /*declaration*/ = nullptr) const {
        return handle_ ? reinterpret_cast<F*>(dlsym(handle_, name)) : nullptr;
    }

private:
    void* handle_;
};

// The table of a library's functions, looked up once by fill(library, table),
// which says whether it found them all; null when the library or one of its
// functions is missing. One table per call site.
template <class Api, class Fill>
const Api* functionsOf(const char* soname, Fill fill) {
    static const std::optional<Api> api = [&]() -> std::optional<Api> {
        static const SharedLibrary lib(soname);
        Api table;
        if (!lib.loaded() || !fill(lib, table)) return std::nullopt;
        return table;
    }();
    return api ? &*api : nullptr;
}

} // namespace mc::platform
