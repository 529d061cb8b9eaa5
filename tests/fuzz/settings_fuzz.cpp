// libFuzzer target: arbitrary bytes through the whole load of a settings file, from bytes to
// settings or a reading or settings error, as the loader does it. Errors are values, so nothing
// here ends the process; a crash, a sanitizer report, a hang or a broken invariant (trap) is a
// finding.
#include "settings/settings_text.hpp"
#include "settings/values.hpp"
#include "settings/yaml_document.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace rawspool;

namespace {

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

    const SettingsLoad load = applySettingsText(bytes);
    const YamlRead read = readYamlDocument(bytes);
    check((load.outcome == SettingsOutcome::readingError) == read.error.has_value());
    if (read.error) {
        check(read.error->line >= 1 && read.error->column >= 1 && !read.error->problem.empty());
        check(load.readError && load.readError->line == read.error->line &&
              load.readError->column == read.error->column);
        check(!describeReadError("config.yaml", *read.error).empty());
        return 0;
    }
    check(read.root != nullptr);
    checkScalars(*read.root);
    // The echo is the text form of a top-level mapping, and only of one; a secret's value in it
    // (http_token and cloud_token at the top, cloud_token of a printer's entry) is hidden.
    check(load.echo.has_value() == (read.root->kind == NodeKind::mapping));
    if (load.echo) {
        bool secrets = false;
        const auto hidden = [&](const Node& mapping, const char* key) {
            const Node* secret = findSetting(mapping, key);
            if (secret == nullptr || secret->kind == NodeKind::null) return;
            secrets = true;
            check(load.echo->find(std::string(key) + ": " + std::string(hiddenValue)) != std::string::npos);
        };
        hidden(*read.root, "http_token");
        hidden(*read.root, "cloud_token");
        if (const Node* list = findSetting(*read.root, "printers"); list && list->kind == NodeKind::list)
            for (const auto& item : list->items)
                if (item->kind == NodeKind::mapping) hidden(*item, "cloud_token");
        if (!secrets) check(*load.echo == textForm(*read.root));
    }
    // Settings exactly when loaded. Without printers: one printer without a name, whose
    // pacing is its output's keys; with it, one printer an entry, names and ports their own.
    check(load.settings.has_value() == (load.outcome == SettingsOutcome::loaded));
    if (load.settings) {
        const Settings& s = *load.settings;
        check(!s.printers.empty());
        const Node* list = findSetting(*read.root, "printers");
        if (list == nullptr || list->kind == NodeKind::null) {
            check(s.printers.size() == 1 && s.printers[0].name.empty());
            const PrinterSettings& p = s.printers[0];
            static constexpr const char* outputs[] = {"serial", "shared", "printer", "network"};
            const std::string output = outputs[static_cast<int>(p.output)];
            check(p.partSize == integerRule(findSetting(*read.root, output + "_buffer"), 32375));
            check(p.delay.count() == integerRule(findSetting(*read.root, output + "_delay"), 50));
        } else {
            check(s.printers.size() == list->items.size());
            for (std::size_t i = 0; i < s.printers.size(); ++i) {
                check(!s.printers[i].name.empty());
                for (std::size_t j = 0; j < i; ++j) {
                    check(s.printers[i].name != s.printers[j].name);
                    check(s.printers[i].serverPort == 0 || s.printers[i].serverPort != s.printers[j].serverPort);
                }
            }
        }
    }
    return 0;
}
