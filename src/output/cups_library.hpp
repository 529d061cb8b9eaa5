// libcups, loaded when a CUPS queue is used rather than linked: linked, it brings its TLS,
// Kerberos and service discovery libraries into every process, also one that prints to a
// serial port. (POSIX only.)
#pragma once

#include "console/result.hpp"

#include <cups/cups.h>

#include <memory>
#include <string>

namespace rawspool {

class CupsLibrary {
public:
    // The library this program was built against, by its name in the system.
    static constexpr const char* systemName = "libcups.so.2";

    // The library `file` with every function used here, or the system's reason (the dynamic
    // loader's text; it has no code).
    static Result<std::shared_ptr<const CupsLibrary>> load(const char* file = systemName);

    CupsLibrary(const CupsLibrary&) = delete;
    CupsLibrary& operator=(const CupsLibrary&) = delete;
    ~CupsLibrary();

    decltype(&::cupsServer) server = nullptr;
    decltype(&::cupsSetServer) setServer = nullptr;
    decltype(&::ippPort) port = nullptr;
    decltype(&::cupsEncryption) encryption = nullptr;
    decltype(&::httpConnect2) connect = nullptr;
    decltype(&::httpClose) close = nullptr;
    decltype(&::httpError) httpError = nullptr;
    decltype(&::cupsLastError) lastError = nullptr;
    decltype(&::cupsLastErrorString) lastErrorString = nullptr;
    decltype(&::cupsCreateJob) createJob = nullptr;
    decltype(&::cupsStartDocument) startDocument = nullptr;
    decltype(&::cupsWriteRequestData) writeRequestData = nullptr;
    decltype(&::cupsGetResponse) getResponse = nullptr;
    decltype(&::ippDelete) deleteResponse = nullptr;
    decltype(&::cupsCancelJob2) cancelJob = nullptr;
    decltype(&::cupsGetNamedDest) getNamedDest = nullptr;
    decltype(&::cupsGetDests2) getDests = nullptr;
    decltype(&::cupsFreeDests) freeDests = nullptr;
    // The printer's and a job's state (Get-Printer-Attributes, Get-Job-Attributes).
    decltype(&::ippNewRequest) newRequest = nullptr;
    decltype(&::ippAddString) addString = nullptr;
    decltype(&::ippAddStrings) addStrings = nullptr;
    decltype(&::ippAddInteger) addInteger = nullptr;
    decltype(&::httpAssembleURI) assembleUri = nullptr;
    decltype(&::cupsDoRequest) doRequest = nullptr;
    decltype(&::ippFindAttribute) findAttribute = nullptr;
    decltype(&::ippGetCount) getCount = nullptr;
    decltype(&::ippGetString) getString = nullptr;
    decltype(&::ippGetInteger) getInteger = nullptr;

private:
    explicit CupsLibrary(void* handle) : handle_(handle) {}
    void* handle_;
};

} // namespace rawspool
