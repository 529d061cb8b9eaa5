// The whole load of a settings file's bytes, shared by the loader and the fuzz target.
#include "settings/settings_text.hpp"

#include <exception>

namespace rawspool {

namespace {

// The mapping's text form for the echo, with the value of each key that holds a secret shown
// as hidden: the echo goes to the console, the journal and rawspool.log, which more people
// read than may send to the printer. In the entries of `printers:` a printer's own secret
// (cloud_token) is hidden too.
std::string echoOf(const Node& root, bool entry = false) {
    std::string text = "{";
    for (std::size_t i = 0; i < root.entries.size(); ++i) {
        const auto& [key, value] = root.entries[i];
        if (i > 0) text += ", ";
        text += textForm(*key) + ": ";
        const bool secret = entry ? isPrinterSecretKey(*key) : isSecretKey(*key);
        if (secret && value->kind != NodeKind::null) {
            text += hiddenValue;
        } else if (!entry && key->kind == NodeKind::text && key->text == "printers" && value->kind == NodeKind::list) {
            text += "[";
            for (std::size_t j = 0; j < value->items.size(); ++j) {
                const Node& item = *value->items[j];
                text += (j > 0 ? ", " : "") + (item.kind == NodeKind::mapping ? echoOf(item, true) : textForm(item));
            }
            text += "]";
        } else {
            text += textForm(*value);
        }
    }
    return text + "}";
}

} // namespace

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
        result.echo = echoOf(*read.root);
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
