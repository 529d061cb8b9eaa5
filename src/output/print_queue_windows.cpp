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
    const DWORD job = StartDocPrinterW(state_->printer, 1, reinterpret_cast<LPBYTE>(&info));
    if (job == 0) {
        const DWORD code = GetLastError();
        state_->close();
        return failure("StartDocPrinter", name_, code);
    }
    lastJob_.store(static_cast<long>(job));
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

static_assert(windows_printer::paused == PRINTER_STATUS_PAUSED && windows_printer::error == PRINTER_STATUS_ERROR &&
              windows_printer::paperJam == PRINTER_STATUS_PAPER_JAM && windows_printer::paperOut == PRINTER_STATUS_PAPER_OUT &&
              windows_printer::paperProblem == PRINTER_STATUS_PAPER_PROBLEM &&
              windows_printer::offline == PRINTER_STATUS_OFFLINE &&
              windows_printer::notAvailable == PRINTER_STATUS_NOT_AVAILABLE &&
              windows_printer::noToner == PRINTER_STATUS_NO_TONER &&
              windows_printer::userIntervention == PRINTER_STATUS_USER_INTERVENTION &&
              windows_printer::doorOpen == PRINTER_STATUS_DOOR_OPEN &&
              windows_printer::workOffline == PRINTER_ATTRIBUTE_WORK_OFFLINE);

namespace {

// One of the Get* functions' answers, in a buffer of the size it asks for.
template <typename Get> std::vector<BYTE> spoolerInfo(Get get) {
    DWORD needed = 0;
    get(nullptr, 0, &needed);
    if (needed == 0) return {};
    std::vector<BYTE> buffer(needed);
    if (!get(buffer.data(), needed, &needed)) return {};
    return buffer;
}

} // namespace

Result<SpoolerCondition> PrintQueue::readCondition(long job) {
    std::wstring name = toWide(name_);
    HANDLE printer = nullptr;
    if (!OpenPrinterW(name.data(), &printer, nullptr)) return failure("OpenPrinter", name_, GetLastError());
    const std::vector<BYTE> info = spoolerInfo([&](BYTE* into, DWORD size, DWORD* needed) {
        return GetPrinterW(printer, 2, into, size, needed);
    });
    if (info.empty()) {
        const DWORD code = GetLastError();
        ClosePrinter(printer);
        return failure("GetPrinter", name_, code);
    }
    const auto* printerInfo = reinterpret_cast<const PRINTER_INFO_2W*>(info.data());
    SpoolerCondition condition = windowsCondition(printerInfo->Status, printerInfo->Attributes);
    if (job != 0 && canPrint(condition.condition)) {
        const std::vector<BYTE> jobInfo = spoolerInfo([&](BYTE* into, DWORD size, DWORD* needed) {
            return GetJobW(printer, static_cast<DWORD>(job), 1, into, size, needed);
        });
        // A job the spooler no longer has says nothing of the printer.
        if (!jobInfo.empty()) {
            const DWORD status = reinterpret_cast<const JOB_INFO_1W*>(jobInfo.data())->Status;
            if (status & JOB_STATUS_PAPEROUT) condition = {PrinterCondition::paperOut, "job: paper out"};
            else if (status & JOB_STATUS_OFFLINE) condition = {PrinterCondition::offline, "job: offline"};
            else if (status & (JOB_STATUS_ERROR | JOB_STATUS_USER_INTERVENTION))
                condition = {PrinterCondition::error, "job: error"};
            else if (status & JOB_STATUS_PAUSED) condition = {PrinterCondition::paused, "job paused"};
        }
    }
    ClosePrinter(printer);
    return condition;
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
