// The whole load of a settings file's bytes, shared by the loader and the fuzz target.
#include "settings/settings_text.hpp"

#include <exception>

namespace rawspool {

SettingsLoad applySettingsText(std::string_view bytes) {
    SettingsLoad result;
    YamlRead read = readYamlDocument(bytes);
    if (read.error) {
        result.outcome = SettingsOutcome::readingError;
        result.readError = std::move(read.error);
        return result;
    }
    try {
        if (read.root->kind != NodeKind::mapping) return result;
        result.echo = textForm(*read.root);
        result.settings = readSettings(*read.root);
        if (result.settings) result.outcome = SettingsOutcome::loaded;
    } catch (const std::exception&) {
        result.settings.reset();
        result.outcome = SettingsOutcome::settingsError;
    }
    return result;
}

} // namespace rawspool
