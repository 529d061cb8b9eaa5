#include "cloud/https_client.hpp"

#include "console/windows_text.hpp"
#include "loop/worker.hpp"

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <atomic>
#include <mutex>

namespace rawspool::cloud {

namespace {

// WinHTTP's own errors have their texts in winhttp.dll, not in the system's table.
std::string winHttpText(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text),
                                        0, nullptr);
    std::string message = length ? toUtf8(std::wstring_view(text, length)) : std::string{};
    if (text) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
        message.pop_back();
    return (message.empty() ? "error" : message) + " (error " + std::to_string(code) + ")";
}

// What one request's callbacks found: the reasons a certificate was refused.
struct Handles;

struct Check {
    const std::vector<unsigned char>* ca = nullptr; // the cloud_ca certificate (DER); none: the store's only
    std::wstring host;
    std::string refused; // empty: nothing refused
    Handles* handles = nullptr;
};

void endInFlight(Handles& handles, HINTERNET request);

std::string secureFailureText(DWORD flags) {
    std::string text;
    const auto add = [&text](const char* reason) { text += (text.empty() ? "" : ", ") + std::string(reason); };
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) add("unable to get local issuer certificate (unknown CA)");
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) add("Hostname mismatch");
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) add("certificate has expired or is not yet valid");
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) add("certificate revoked");
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) add("invalid certificate");
    return text.empty() ? "TLS failed" : text;
}

// With cloud_ca, WinHTTP is told to take an unknown CA, and the chain is checked here before
// anything is sent: it must end at that CA (or at one the system trusts) and name the host.
std::string checkAgainstCa(HINTERNET request, const Check& check) {
    PCCERT_CONTEXT server = nullptr;
    DWORD size = sizeof server;
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size) || !server)
        return "the server's certificate cannot be read";
    HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    PCCERT_CONTEXT ca = CertCreateCertificateContext(X509_ASN_ENCODING, check.ca->data(), static_cast<DWORD>(check.ca->size()));
    std::string refused;
    if (!extra || !ca || !CertAddCertificateContextToStore(extra, ca, CERT_STORE_ADD_ALWAYS, nullptr)) {
        refused = "cloud_ca cannot be used";
    } else {
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        if (!CertGetCertificateChain(nullptr, server, nullptr, extra, &para, 0, nullptr, &chain) || !chain) {
            refused = "its chain cannot be built";
        } else {
            const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
            const PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
            const bool atOurCa = CertCompareCertificate(X509_ASN_ENCODING, root->pCertInfo, ca->pCertInfo);
            DWORD errors = chain->TrustStatus.dwErrorStatus;
            if (atOurCa) errors &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
            // Revocation is not known for a private CA.
            errors &= ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
            if (errors & CERT_TRUST_IS_UNTRUSTED_ROOT) refused = "unable to get local issuer certificate (unknown CA)";
            else if (errors & CERT_TRUST_IS_NOT_TIME_VALID) refused = "certificate has expired or is not yet valid";
            else if (errors) refused = "its chain does not check (status " + std::to_string(errors) + ")";
            if (refused.empty()) {
                SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
                ssl.cbSize = sizeof ssl;
                ssl.dwAuthType = AUTHTYPE_SERVER;
                ssl.fdwChecks = 0x00000100 | 0x00000080; // the root and revocation are checked above
                ssl.pwszServerName = const_cast<wchar_t*>(check.host.c_str());
                CERT_CHAIN_POLICY_PARA policy{};
                policy.cbSize = sizeof policy;
                policy.pvExtraPolicyPara = &ssl;
                CERT_CHAIN_POLICY_STATUS status{};
                status.cbSize = sizeof status;
                if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status))
                    refused = "its chain cannot be checked";
                else if (status.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH))
                    refused = "Hostname mismatch";
                else if (status.dwError != 0)
                    refused = "its chain does not check (" + std::to_string(status.dwError) + ")";
            }
            CertFreeCertificateChain(chain);
        }
    }
    if (ca) CertFreeCertificateContext(ca);
    if (extra) CertCloseStore(extra, 0);
    CertFreeCertificateContext(server);
    return refused;
}

void CALLBACK onStatus(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID info, DWORD) {
    auto* check = reinterpret_cast<Check*>(context);
    if (!check) return;
    if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && info) {
        check->refused = secureFailureText(*static_cast<DWORD*>(info));
    } else if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST && check->ca) {
        check->refused = checkAgainstCa(request, *check);
        // Nothing goes to a server whose certificate does not check: the request ends here.
        if (!check->refused.empty()) endInFlight(*check->handles, request);
    }
}

struct Handles {
    HINTERNET session = nullptr;
    HINTERNET connection = nullptr;
    std::mutex mutex;
    HINTERNET inFlight = nullptr; // closed by cancel() to end a request that waits
    bool cancelled = false;
    ~Handles() {
        if (connection) WinHttpCloseHandle(connection);
        if (session) WinHttpCloseHandle(session);
    }
};

void endInFlight(Handles& handles, HINTERNET request) {
    std::lock_guard lock(handles.mutex);
    if (handles.inFlight != request) return; // closed already
    WinHttpCloseHandle(request);
    handles.inFlight = nullptr;
}

class WinHttpClient final : public HttpsClient {
public:
    WinHttpClient(boost::asio::io_context& loop, ServerUrl url, ClientOptions options, std::vector<unsigned char> ca,
                  std::shared_ptr<Handles> handles)
        : worker_(loop), url_(std::move(url)), options_(std::move(options)), ca_(std::move(ca)),
          handles_(std::move(handles)) {}

    boost::asio::awaitable<Result<Response>> send(const Request& request) override {
        {
            std::lock_guard lock(handles_->mutex);
            handles_->cancelled = false;
        }
        auto exchanging = worker_.run([handles = handles_, url = url_, options = options_, ca = ca_, request] {
            return exchange(*handles, url, options, ca, request);
        }, false); // named awaitable: see worker.hpp
        co_return co_await std::move(exchanging);
    }

    void cancel() override {
        std::lock_guard lock(handles_->mutex);
        handles_->cancelled = true;
        if (handles_->inFlight) {
            WinHttpCloseHandle(handles_->inFlight);
            handles_->inFlight = nullptr;
        }
    }

private:
    static Result<Response> exchange(Handles& handles, const ServerUrl& url, const ClientOptions& options,
                                     const std::vector<unsigned char>& ca, const Request& ask) {
        const std::string where = url.host + ":" + url.port;
        HINTERNET request = WinHttpOpenRequest(handles.connection, toWide(ask.method).c_str(), toWide(ask.target).c_str(),
                                               nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                               url.secure ? WINHTTP_FLAG_SECURE : 0);
        if (!request) return Failure{static_cast<long>(GetLastError()), "cannot ask " + where + ": " + winHttpText(GetLastError())};
        {
            std::lock_guard lock(handles.mutex);
            if (handles.cancelled) {
                WinHttpCloseHandle(request);
                return Failure{0, "cancelled"};
            }
            handles.inFlight = request;
        }
        const auto done = [&handles, request](Result<Response> result) {
            endInFlight(handles, request);
            return result;
        };
        const int timeout = static_cast<int>(options.timeout.count());
        WinHttpSetTimeouts(request, timeout, timeout, timeout, timeout);
        Check check;
        check.handles = &handles;
        check.ca = ca.empty() ? nullptr : &ca;
        check.host = toWide(url.host);
        if (url.secure) {
            if (check.ca) {
                DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
                WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
            }
            WinHttpSetStatusCallback(request, onStatus,
                                     WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0);
        }
        std::wstring headers;
        if (!ask.contentType.empty()) headers += L"Content-Type: " + toWide(ask.contentType) + L"\r\n";
        if (!options.authorization.empty()) headers += L"Authorization: " + toWide(options.authorization) + L"\r\n";
        const DWORD length = static_cast<DWORD>(ask.body.size());
        const bool sent = WinHttpSendRequest(request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                             static_cast<DWORD>(-1), length ? const_cast<char*>(ask.body.data()) : nullptr,
                                             length, length, reinterpret_cast<DWORD_PTR>(&check)) &&
                          WinHttpReceiveResponse(request, nullptr);
        if (!sent) {
            const DWORD code = GetLastError();
            if (!check.refused.empty())
                return done(Failure{static_cast<long>(code), "TLS with " + where + " failed: its certificate is refused: " + check.refused});
            return done(Failure{static_cast<long>(code), "cannot reach " + where + ": " + winHttpText(code)});
        }
        Response response;
        DWORD status = 0;
        DWORD size = sizeof status;
        WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                            &status, &size, WINHTTP_NO_HEADER_INDEX);
        response.status = static_cast<int>(status);
        wchar_t type[256] = {};
        size = sizeof type;
        if (WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_TYPE, WINHTTP_HEADER_NAME_BY_INDEX, type, &size,
                                WINHTTP_NO_HEADER_INDEX))
            response.contentType = toUtf8(type);
        for (;;) {
            DWORD available = 0;
            if (!WinHttpQueryDataAvailable(request, &available))
                return done(Failure{static_cast<long>(GetLastError()), "no answer from " + where + ": " + winHttpText(GetLastError())});
            if (available == 0) break;
            if (response.body.size() + available > options.largestBody) return done(Failure{0, std::string(bodyTooLarge)});
            const std::size_t at = response.body.size();
            response.body.resize(at + available);
            DWORD read = 0;
            if (!WinHttpReadData(request, response.body.data() + at, available, &read))
                return done(Failure{static_cast<long>(GetLastError()), "no answer from " + where + ": " + winHttpText(GetLastError())});
            response.body.resize(at + read);
        }
        return done(std::move(response));
    }

    Worker worker_;
    ServerUrl url_;
    ClientOptions options_;
    std::vector<unsigned char> ca_;
    std::shared_ptr<Handles> handles_;
};

// The first certificate of a PEM or DER file, as DER.
Result<std::vector<unsigned char>> readCa(const std::string& path) {
    HANDLE file = CreateFileW(toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Failure{static_cast<long>(GetLastError()), "cloud_ca " + path + " cannot be read"};
    std::string text;
    char buffer[16384];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
    CloseHandle(file);
    DWORD size = 0;
    if (CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                             nullptr, nullptr)) {
        std::vector<unsigned char> der(size);
        CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                             nullptr, nullptr);
        der.resize(size);
        return der;
    }
    return std::vector<unsigned char>(text.begin(), text.end());
}

} // namespace

Result<std::unique_ptr<HttpsClient>> makeHttpsClient(boost::asio::io_context& loop, const ServerUrl& url,
                                                     const ClientOptions& options) {
    std::vector<unsigned char> ca;
    if (url.secure && !options.caFile.empty()) {
        Result<std::vector<unsigned char>> read = readCa(options.caFile);
        if (!read) return read.failure();
        ca = std::move(read.value());
        PCCERT_CONTEXT parsed = CertCreateCertificateContext(X509_ASN_ENCODING, ca.data(), static_cast<DWORD>(ca.size()));
        if (!parsed) return Failure{0, "cloud_ca " + options.caFile + " does not read as a certificate"};
        CertFreeCertificateContext(parsed);
    }
    auto handles = std::make_shared<Handles>();
    // The system's proxy settings (Windows 8.1 and later); else those of WinHTTP's own.
    handles->session = WinHttpOpen(L"rawspool", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0);
    if (!handles->session)
        handles->session = WinHttpOpen(L"rawspool", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0);
    if (!handles->session) return Failure{static_cast<long>(GetLastError()), "WinHTTP: " + winHttpText(GetLastError())};
    handles->connection = WinHttpConnect(handles->session, toWide(url.host).c_str(),
                                         static_cast<INTERNET_PORT>(std::stoi(url.port)), 0);
    if (!handles->connection)
        return Failure{static_cast<long>(GetLastError()), "WinHTTP: " + winHttpText(GetLastError())};
    return std::unique_ptr<HttpsClient>(std::make_unique<WinHttpClient>(loop, url, options, std::move(ca), std::move(handles)));
}

} // namespace rawspool::cloud
