#include "settings/loader.hpp"
namespace rawspool { SettingsLoad loadSettings() { return SettingsLoad::missing; } }
