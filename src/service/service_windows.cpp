// The Windows service: registration with the service manager, and the service's own main.
#include "service/service.hpp"

#include "console/console.hpp"
#include "console/result.hpp"
#include "console/windows_text.hpp"
#include "loop/stop_requests.hpp"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace rawspool::service {

namespace {

constexpr const wchar_t* serviceName = L"rawspool";
constexpr const wchar_t* description =
    L"Relays raw print data from programs on this computer to its printers, keeping every job until it is printed.";

int failed(const std::string& what) {
    const Failure failure = lastSystemFailure();
    printError(what + ": " + failure.text + " (error " + std::to_string(static_cast<DWORD>(failure.code)) + ")");
    return 1;
}

class ServiceHandle {
public:
    explicit ServiceHandle(SC_HANDLE handle) : handle_(handle) {}
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
    ~ServiceHandle() {
        if (handle_) CloseServiceHandle(handle_);
    }
    SC_HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    SC_HANDLE handle_;
};

std::wstring quoted(std::wstring text) {
    // A backslash before the closing quote would escape it.
    if (!text.empty() && text.back() == L'\\') text += L'\\';
    return L"\"" + text + L"\"";
}

std::wstring currentFolder() {
    std::vector<wchar_t> buffer(GetCurrentDirectoryW(0, nullptr) + 1);
    const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
    return std::wstring(buffer.data(), length);
}

std::wstring programPath() {
    std::vector<wchar_t> buffer(32768);
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    return std::wstring(buffer.data(), length);
}

// The folder of a registered service's command line (`"rawspool.exe" service "FOLDER"`);
// empty when it names none.
std::wstring registeredFolder(SC_HANDLE service) {
    DWORD needed = 0;
    QueryServiceConfigW(service, nullptr, 0, &needed);
    if (needed == 0) return L"";
    std::vector<unsigned char> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(service, config, needed, &needed) || !config->lpBinaryPathName) return L"";
    int count = 0;
    wchar_t** args = CommandLineToArgvW(config->lpBinaryPathName, &count);
    std::wstring folder = args && count >= 3 && std::wstring_view{args[1]} == L"service" ? args[2] : L"";
    if (args) LocalFree(args);
    return folder;
}

// Folder names compare without case and without a trailing backslash, as Windows reads them.
bool sameFolder(std::wstring a, std::wstring b) {
    for (std::wstring* name : {&a, &b}) {
        while (name->size() > 3 && name->back() == L'\\') name->pop_back();
        if (!name->empty()) CharUpperBuffW(name->data(), static_cast<DWORD>(name->size()));
    }
    return a == b;
}

// Restarts 5 s after a failure, also when the service stops with a failure status.
void setRecovery(SC_HANDLE service) {
    SC_ACTION actions[3] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}};
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = 24 * 60 * 60;
    failure.cActions = 3;
    failure.lpsaActions = actions;
    ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
    SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
    ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag);
}

// ---- the service's own side
// The service manager calls serviceMain and onControl with no context of ours, so what they
// share lives here: set once by run() before the dispatcher starts.

const Relay* relayToRun = nullptr;
int exitStatus = 0;
SERVICE_STATUS_HANDLE statusHandle = nullptr;

void report(DWORD state, DWORD exitCode = NO_ERROR) {
    // A pending state moves its check point on at every report, as the manager expects.
    static DWORD checkPoint = 0;
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = exitCode;
    const bool pending = state != SERVICE_RUNNING && state != SERVICE_STOPPED;
    status.dwWaitHint = pending ? 10000 : 0;
    status.dwCheckPoint = pending ? ++checkPoint : 0;
    SetServiceStatus(statusHandle, &status);
}

DWORD WINAPI onControl(DWORD control, DWORD, void*, void*) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        report(SERVICE_STOP_PENDING);
        StopRequests::request();
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// The folder from the service's own command line: `rawspool.exe service FOLDER`, read as
// UTF-16 so that any name works.
std::wstring folderFromCommandLine() {
    int count = 0;
    wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
    std::wstring folder = args && count >= 3 ? args[2] : L"";
    if (args) LocalFree(args);
    return folder;
}

void WINAPI serviceMain(DWORD, wchar_t**) {
    statusHandle = RegisterServiceCtrlHandlerExW(serviceName, onControl, nullptr);
    if (!statusHandle) return;
    report(SERVICE_START_PENDING);
    const std::wstring folder = folderFromCommandLine();
    if (!folder.empty() && !SetCurrentDirectoryW(folder.c_str())) {
        report(SERVICE_STOPPED, 1);
        return;
    }
    // A service whose log cannot be opened runs all the same: it has nowhere else to say so.
    (void)logToFile(".");
    // Running only once it listens: a start that fails (settings, the port) ends as STOPPED
    // with its exit status as the service's own exit code, which the manager's failure
    // actions and `sc query` see.
    Hooks hooks;
    hooks.listening = [] { report(SERVICE_RUNNING); };
    hooks.beforeExit = [](int status) { report(SERVICE_STOPPED, static_cast<DWORD>(status)); };
    exitStatus = (*relayToRun)(hooks);
    report(SERVICE_STOPPED, static_cast<DWORD>(exitStatus));
}

// A service has no console and no standard handles; a program started from a console has.
bool startedFromConsole() {
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    return GetConsoleWindow() != nullptr || (error != nullptr && error != INVALID_HANDLE_VALUE);
}

} // namespace

bool supported() { return true; }

// The Application event log's source of the warnings the service writes (a printer that
// cannot print, system_log_windows.cpp): the program holds their one message.
constexpr const wchar_t* eventSourceKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\rawspool";

// A source that cannot be registered costs only the events' description: they are still
// written, so the install goes on without it.
void registerEventSource() {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, eventSourceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return;
    const std::wstring program = programPath();
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(program.c_str()),
                   static_cast<DWORD>((program.size() + 1) * sizeof(wchar_t)));
    RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
    RegCloseKey(key);
}

int install(bool move) {
    const ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE | SC_MANAGER_CONNECT)};
    if (!manager) return failed("Cannot reach the service manager");
    const std::wstring folder = currentFolder();
    const std::wstring command = quoted(programPath()) + L" service " + quoted(folder);
    SC_HANDLE created = CreateServiceW(manager.get(), serviceName, serviceName, SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!created && GetLastError() == ERROR_SERVICE_EXISTS) {
        created = OpenServiceW(manager.get(), serviceName, SERVICE_ALL_ACCESS);
        // Registered for another folder: its config.yaml, log and queued jobs are there, and
        // would be left behind.
        const std::wstring registered = created ? registeredFolder(created) : L"";
        if (created && !move && !registered.empty() && !sameFolder(registered, folder)) {
            CloseServiceHandle(created);
            printError("The service rawspool runs in " + toUtf8(registered) + ", not in " + toUtf8(folder) +
                       ": its config.yaml, log and spool are there. Run rawspool.exe install in " +
                       toUtf8(registered) + ", or rawspool.exe install --move to run it in " + toUtf8(folder) +
                       " from now on");
            return 1;
        }
        // Installed before: from now on it runs this program in this folder.
        if (created && !ChangeServiceConfigW(created, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE,
                                             command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
            CloseServiceHandle(created);
            return failed("Cannot change the service rawspool");
        }
    }
    if (!created) return failed("Cannot install the service rawspool");
    const ServiceHandle service{created};
    SERVICE_DESCRIPTIONW text{const_cast<wchar_t*>(description)};
    ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &text);
    setRecovery(service.get());
    registerEventSource();
    printLine("Service rawspool installed, running in " + toUtf8(folder));
    return 0;
}

InstalledFolder installedFolder() {
    const ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    if (!manager) return {"", "the service manager, which did not answer"};
    const ServiceHandle service{OpenServiceW(manager.get(), serviceName, SERVICE_QUERY_CONFIG)};
    if (!service) return {"", "the service manager, which has no service rawspool"};
    return {toUtf8(registeredFolder(service.get())), "the registered service rawspool"};
}

int uninstall() {
    const ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    if (!manager) return failed("Cannot reach the service manager");
    const ServiceHandle service{OpenServiceW(manager.get(), serviceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE)};
    if (!service) return failed("Cannot open the service rawspool");
    SERVICE_STATUS status{};
    if (ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
        for (int waited = 0; waited < 150 && status.dwCurrentState != SERVICE_STOPPED; ++waited) {
            Sleep(100);
            if (!QueryServiceStatus(service.get(), &status)) break;
        }
    }
    if (!DeleteService(service.get())) return failed("Cannot remove the service rawspool");
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, eventSourceKey);
    printLine("Service rawspool removed");
    return 0;
}

int run(const std::string&, const Relay& relay) {
    if (startedFromConsole()) {
        std::fputs("rawspool.exe service is started by the service manager; register it with rawspool.exe install\n",
                   stderr);
        return 1;
    }
    relayToRun = &relay;
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(serviceName), serviceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) return 1;
    return exitStatus;
}

} // namespace rawspool::service
