#include "cloud/durable_file.hpp"

#include "console/windows_text.hpp"

#include <windows.h>

#include <algorithm>

namespace rawspool::cloud {

namespace {

Result<> writeAll(HANDLE file, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        DWORD wrote = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 30));
        if (!WriteFile(file, text.data() + done, chunk, &wrote, nullptr)) return lastSystemFailure();
        done += wrote;
    }
    if (!FlushFileBuffers(file)) return lastSystemFailure();
    return {};
}

} // namespace

Result<> appendDurably(const std::string& path, const std::string& text) {
    HANDLE file = CreateFileW(toWide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return lastSystemFailure();
    Result<> written = writeAll(file, text);
    CloseHandle(file);
    return written;
}

Result<> replaceDurably(const std::string& path, const std::string& text) {
    const std::wstring fresh = toWide(path + ".new");
    HANDLE file = CreateFileW(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return lastSystemFailure();
    Result<> written = writeAll(file, text);
    CloseHandle(file);
    if (!written) return written;
    if (!MoveFileExW(fresh.c_str(), toWide(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return lastSystemFailure();
    return {};
}

Result<std::string> readWhole(const std::string& path) {
    HANDLE file = CreateFileW(toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND) return std::string{};
        return lastSystemFailure();
    }
    std::string text;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
    CloseHandle(file);
    return text;
}

std::string machineIdentity() {
    wchar_t guid[128] = {};
    DWORD size = sizeof guid;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                     RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, guid, &size) == ERROR_SUCCESS)
        return toUtf8(guid);
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
    if (GetComputerNameW(name, &length)) return toUtf8(name);
    return "rawspool";
}

} // namespace rawspool::cloud
