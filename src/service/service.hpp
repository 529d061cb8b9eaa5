// Running under the system's service manager (service_windows.cpp: the Windows service
// manager; service_posix.cpp: systemd and its kind start the program as it is, so there is
// nothing to register or dispatch there).
#pragma once

#include <functional>
#include <string>

namespace rawspool::service {

inline constexpr const char* name = "rawspool";

// Whether `install`, `uninstall` and `service` exist on this platform.
bool supported();

// Registers the service to start at boot in the current folder (which holds config.yaml, the
// log and the spool), to restart 5 s after a failure; one line, and the exit status. Where it
// is registered for another folder already, it refuses, naming both, unless `move` is set.
int install(bool move);

// Stops and removes the service; one line, and the exit status.
int uninstall();

// The folder the installed service runs in, for `rawspool status` started elsewhere: the
// folder (empty when none was found) and, for the message, where it looked.
struct InstalledFolder {
    std::string folder;
    std::string lookedAt;
};
InstalledFolder installedFolder();

// What the relay tells the service manager: that it listens (start-up is over), and the exit
// status just before it ends the process after a stop.
struct Hooks {
    std::function<void()> listening = [] {};
    std::function<void(int)> beforeExit = [](int) {};
};

// The relay: it runs until stopped, calls `beforeExit` with the exit status once the stop has
// said what it left, and returns that status; or it returns at once when start-up fails.
using Relay = std::function<int(const Hooks& hooks)>;

// Runs the relay as the service manager's service in `folder`, its lines in rawspool.log
// there; the manager's stop asks it to stop. Started from a console, it says at once that it
// belongs to the service manager. Returns the exit status.
int run(const std::string& folder, const Relay& relay);

} // namespace rawspool::service
