#include "settings/settings_text.hpp"

#include <exception>

namespace rawspool {

SettingsText applySettingsText(std::string_view bytes) {
    SettingsText result;
    YamlRead read = readYamlDocument(bytes);
    if (read.error) {
        result.outcome = SettingsOutcome::readingError;
        result.readError = std::move(read.error);
        return result;
    }
    try {
        if (read.root->kind != NodeKind::mapping) return result;
        result.echo = textForm(*read.root);
        if (!readSettingKeys(*read.root)) return result;
        result.pacing = selectOutputPacing();
        result.outcome = SettingsOutcome::loaded;
    } catch (const std::exception&) {
        result.outcome = SettingsOutcome::settingsError;
    }
    return result;
}

} // namespace rawspool
