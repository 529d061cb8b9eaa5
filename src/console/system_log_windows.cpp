// ReportEventW under the source "rawspool". `rawspool install` (which setup runs) registers the
// source with the program as its message file, whose one message (1, a warning) is the line
// itself; a source that is not registered still takes the event, and the Event Viewer shows
// the line after its note that the description is missing.
#include "console/system_log.hpp"

#include "console/windows_text.hpp"

#include <windows.h>

namespace rawspool {

namespace {
constexpr DWORD lineMessage = 1; // event_messages.mc
}

void warnSystemLog(std::string_view line) {
    HANDLE source = RegisterEventSourceW(nullptr, L"rawspool");
    if (!source) return; // no event log to write to: the console line stands alone
    const std::wstring text = toWide(line);
    LPCWSTR strings[] = {text.c_str()};
    ReportEventW(source, EVENTLOG_WARNING_TYPE, 0, lineMessage, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}

} // namespace rawspool
