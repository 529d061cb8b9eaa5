// libFuzzer target: arbitrary bytes through the settings reader and the rules. Reading errors
// and settings errors are values, so nothing here ends the process; a crash, a sanitizer report
// or a broken invariant (trap) is a finding.
#include "settings/rules.hpp"
#include "settings/values.hpp"
#include "settings/yaml_document.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace rawspool;

namespace {

// Aliases can make a small file stand for a huge tree; only trees of modest expanded size are
// printed, so that the fuzzer looks for faults rather than for slow inputs.
constexpr std::size_t kPrintLimit = 1 << 16;

std::size_t expandedSize(const Node& node, std::size_t budget) {
    std::size_t size = 1 + node.text.size();
    for (const auto& [key, value] : node.entries) {
        if (size >= budget) return size;
        size += expandedSize(*key, budget - size);
        if (size >= budget) return size;
        size += expandedSize(*value, budget - size);
    }
    for (const auto& item : node.items) {
        if (size >= budget) return size;
        size += expandedSize(*item, budget - size);
    }
    return size;
}

void check(bool invariant) {
    if (!invariant) __builtin_trap();
}

// Scalars of the tree: an integer's text form reads back as the same integer through the
// integer grammar, and a floating-point number's never reads as an integer.
void checkScalars(const Node& node) {
    check(sameValue(node, node));
    if (node.kind == NodeKind::integer) check(parseInteger(textForm(node)) == node.integer);
    if (node.kind == NodeKind::floating) check(!parseInteger(textForm(node)));
    for (const auto& [key, value] : node.entries) {
        checkScalars(*key);
        checkScalars(*value);
    }
    for (const auto& item : node.items) checkScalars(*item);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)parseInteger(bytes);
    (void)isNumericAddress(bytes);

    const YamlRead read = readYamlDocument(bytes);
    if (read.error) {
        check(read.error->line >= 1 && read.error->column >= 1 && !read.error->problem.empty());
        check(!describeReadError("config.yaml", *read.error).empty());
        return 0;
    }
    check(read.root != nullptr);
    if (expandedSize(*read.root, kPrintLimit) >= kPrintLimit) return 0;
    checkScalars(*read.root);
    (void)textForm(*read.root);
    if (read.root->kind != NodeKind::mapping) return 0;
    if (readSettingKeys(*read.root)) (void)selectOutputPacing();
    return 0;
}
