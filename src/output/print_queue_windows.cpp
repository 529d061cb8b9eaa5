// Installed printers on Windows: the print spooler's W functions. A document is one RAW
// spooler document: opened, written part by part, and handed over whole at its end.
#include "output/print_queue.hpp"

#include "console/windows_text.hpp"

#include <windows.h>
#include <winspool.h>

#include <algorithm>

namespace rawspool {

struct PrintQueue::State {
    HANDLE printer = nullptr;
    bool document = false;

    void close() {
        if (printer) ClosePrinter(printer);
        printer = nullptr;
        document = false;
    }
};

namespace {

Failure failure(const char* operation, const std::string& name, DWORD code) {
    return printerFailure(operation, name, systemFailure(static_cast<long>(code)));
}

} // namespace

// The spooler is Windows' own: there is no other print server to name.
PrintQueue::PrintQueue(std::string name, std::string server)
    : name_(std::move(name)), server_(std::move(server)), state_(std::make_unique<State>()) {}

PrintQueue::~PrintQueue() { abandonDocument(); }

Result<> PrintQueue::startDocument(const std::string& title) {
    state_->close();
    std::wstring name = toWide(name_);
    if (!OpenPrinterW(name.data(), &state_->printer, nullptr)) {
        state_->printer = nullptr;
        return failure("OpenPrinter", name_, GetLastError());
    }
    std::wstring documentName = toWide(title);
    wchar_t dataType[] = L"RAW";
    DOC_INFO_1W info{documentName.data(), nullptr, dataType};
    if (StartDocPrinterW(state_->printer, 1, reinterpret_cast<LPBYTE>(&info)) == 0) {
        const DWORD code = GetLastError();
        state_->close();
        return failure("StartDocPrinter", name_, code);
    }
    state_->document = true;
    if (!StartPagePrinter(state_->printer)) {
        const DWORD code = GetLastError();
        abandonDocument();
        return failure("StartPagePrinter", name_, code);
    }
    return {};
}

Result<> PrintQueue::write(const unsigned char* bytes, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 0x40000000));
        DWORD written = 0;
        if (!WritePrinter(state_->printer, const_cast<unsigned char*>(bytes + done), chunk, &written))
            return failure("WritePrinter", name_, GetLastError());
        if (written == 0) return failure("WritePrinter", name_, ERROR_WRITE_FAULT);
        done += written;
    }
    return {};
}

Result<> PrintQueue::endDocument() {
    if (!EndPagePrinter(state_->printer)) return failure("EndPagePrinter", name_, GetLastError());
    if (!EndDocPrinter(state_->printer)) return failure("EndDocPrinter", name_, GetLastError());
    state_->document = false;
    state_->close();
    return {};
}

void PrintQueue::abandonDocument() {
    if (state_->printer && state_->document) AbortPrinter(state_->printer);
    state_->close();
}

std::vector<std::string> installedPrinters() {
    std::vector<std::string> names;
    const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
    DWORD needed = 0, count = 0;
    EnumPrintersW(flags, nullptr, 4, nullptr, 0, &needed, &count);
    if (needed == 0) return names;
    std::vector<BYTE> buffer(needed);
    if (!EnumPrintersW(flags, nullptr, 4, buffer.data(), needed, &needed, &count)) return names;
    const auto* printers = reinterpret_cast<const PRINTER_INFO_4W*>(buffer.data());
    for (DWORD i = 0; i < count; ++i)
        if (printers[i].pPrinterName) names.push_back(toUtf8(printers[i].pPrinterName));
    return names;
}

} // namespace rawspool
