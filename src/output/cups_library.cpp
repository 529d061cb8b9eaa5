#include "output/cups_library.hpp"

#include <dlfcn.h>

namespace rawspool {

namespace {

template <typename Function>
bool resolve(void* handle, const char* symbol, Function& function, std::string& error) {
    dlerror();
    void* address = dlsym(handle, symbol);
    if (const char* failure = dlerror()) {
        error = failure;
        return false;
    }
    function = reinterpret_cast<Function>(address);
    return true;
}

} // namespace

Result<std::shared_ptr<const CupsLibrary>> CupsLibrary::load(const char* file) {
    // Kept mapped after its close: its own state outlives it, and tools that look at the
    // process at its end (a leak checker) can still name it.
    void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        const char* failure = dlerror(); // this thread's own text
        return Failure{0, failure ? failure : file};
    }
    std::shared_ptr<CupsLibrary> library{new CupsLibrary(handle)};
    CupsLibrary& l = *library;
    std::string error;
    const bool complete =
        resolve(handle, "cupsServer", l.server, error) && resolve(handle, "ippPort", l.port, error) &&
        resolve(handle, "cupsEncryption", l.encryption, error) && resolve(handle, "httpConnect2", l.connect, error) &&
        resolve(handle, "httpClose", l.close, error) && resolve(handle, "httpError", l.httpError, error) &&
        resolve(handle, "cupsLastError", l.lastError, error) &&
        resolve(handle, "cupsLastErrorString", l.lastErrorString, error) &&
        resolve(handle, "cupsCreateJob", l.createJob, error) &&
        resolve(handle, "cupsStartDocument", l.startDocument, error) &&
        resolve(handle, "cupsWriteRequestData", l.writeRequestData, error) &&
        resolve(handle, "cupsGetResponse", l.getResponse, error) && resolve(handle, "ippDelete", l.deleteResponse, error) &&
        resolve(handle, "cupsCancelJob2", l.cancelJob, error) &&
        resolve(handle, "cupsGetNamedDest", l.getNamedDest, error) && resolve(handle, "cupsGetDests2", l.getDests, error) &&
        resolve(handle, "cupsFreeDests", l.freeDests, error);
    if (!complete) return Failure{0, error};
    return std::shared_ptr<const CupsLibrary>{std::move(library)};
}

CupsLibrary::~CupsLibrary() { dlclose(handle_); }

} // namespace rawspool
