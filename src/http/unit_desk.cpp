#include "http/unit_desk.hpp"

#include <algorithm>

namespace rawspool::http {

PrinterUnit* UnitDesk::find(std::string_view name) const {
    for (const auto& [unitName, unit] : units_)
        if (unitName == name) return unit;
    // The plain path is the first printer's, whatever its name.
    if (name.empty() && !units_.empty()) return units_.front().second;
    return nullptr;
}

void UnitDesk::submit(std::string_view printer, std::vector<unsigned char> bytes, std::string from, Queued queued) {
    PrinterUnit* unit = find(printer);
    if (!unit) return;
    PrintJob job = unit->newJob(bytes.size());
    std::copy(bytes.begin(), bytes.end(), job.bytes.get());
    job.from = std::move(from);
    unit->addWhole(std::move(job), std::move(queued));
}

JobDesk::Cancelling UnitDesk::cancel(std::uint64_t id) {
    for (const auto& [name, unit] : units_)
        if (const Cancelling answer = unit->cancel(id); answer != Cancelling::unknown) return answer;
    // Printed or cancelled already: among the finished ones.
    return status_.job(id) ? Cancelling::started : Cancelling::unknown;
}

} // namespace rawspool::http
