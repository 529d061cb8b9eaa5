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
        if (read.root->kind != NodeKind::mapping) {
            result.notes.push_back(notAMapping(*read.root).text);
            return result;
        }
        result.echo = textForm(*read.root);
        std::vector<SettingsNote> notes;
        result.settings = readSettings(*read.root, &notes);
        for (SettingsNote& note : notes) result.notes.push_back(std::move(note.text));
        if (result.settings) result.outcome = SettingsOutcome::loaded;
    } catch (const std::exception&) {
        result.settings.reset();
        result.notes.clear();
        result.outcome = SettingsOutcome::settingsError;
    }
    return result;
}

} // namespace rawspool
