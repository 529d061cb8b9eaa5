#include "output/cups_library.hpp"

#include <dlfcn.h>

#include <optional>

namespace rawspool {

namespace {

// The function `symbol` of the library, or the dynamic loader's reason.
template <typename Function>
Result<> resolve(void* handle, const char* symbol, Function& function) {
    dlerror();
    void* address = dlsym(handle, symbol);
    if (const char* failure = dlerror()) return Failure{0, failure};
    function = reinterpret_cast<Function>(address);
    return {};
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
    std::optional<Failure> missing; // the first function the library lacks
    const auto find = [&](const char* symbol, auto& function) {
        if (missing) return;
        if (const Result<> found = resolve(handle, symbol, function); !found) missing = found.failure();
    };
    find("cupsServer", l.server);
    find("cupsSetServer", l.setServer);
    find("ippPort", l.port);
    find("cupsEncryption", l.encryption);
    find("httpConnect2", l.connect);
    find("httpClose", l.close);
    find("httpError", l.httpError);
    find("cupsLastError", l.lastError);
    find("cupsLastErrorString", l.lastErrorString);
    find("cupsCreateJob", l.createJob);
    find("cupsStartDocument", l.startDocument);
    find("cupsWriteRequestData", l.writeRequestData);
    find("cupsGetResponse", l.getResponse);
    find("ippDelete", l.deleteResponse);
    find("cupsCancelJob2", l.cancelJob);
    find("cupsGetNamedDest", l.getNamedDest);
    find("cupsGetDests2", l.getDests);
    find("cupsFreeDests", l.freeDests);
    find("ippNewRequest", l.newRequest);
    find("ippAddString", l.addString);
    find("ippAddStrings", l.addStrings);
    find("ippAddInteger", l.addInteger);
    find("httpAssembleURI", l.assembleUri);
    find("cupsDoRequest", l.doRequest);
    find("ippFindAttribute", l.findAttribute);
    find("ippGetCount", l.getCount);
    find("ippGetString", l.getString);
    find("ippGetInteger", l.getInteger);
    if (missing) return *std::move(missing);
    return std::shared_ptr<const CupsLibrary>{std::move(library)};
}

CupsLibrary::~CupsLibrary() { dlclose(handle_); }

} // namespace rawspool
