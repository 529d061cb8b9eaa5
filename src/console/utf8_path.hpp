// std::filesystem paths from and to the UTF-8 text of config.yaml and the console. On Windows
// a path made from a plain std::string does not read it as UTF-8 (MinGW's library takes each
// byte for a character), so names go through char8_t, which every platform's library
// converts as UTF-8.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace rawspool {

inline std::filesystem::path pathFromUtf8(std::string_view text) {
    return std::filesystem::path{std::u8string_view{reinterpret_cast<const char8_t*>(text.data()), text.size()}};
}

inline std::string utf8Of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string{text.begin(), text.end()};
}

} // namespace rawspool
