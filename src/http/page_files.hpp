// The status page's files, compiled into the program from src/http/page/.
#pragma once

#include <cstddef>
#include <string_view>

namespace rawspool::http {

struct PageFile {
    std::string_view name; // "index.html", "status.css", ...
    std::string_view bytes;
};

// Every file of the page, in no particular order.
const PageFile* pageFiles(std::size_t& count);

} // namespace rawspool::http
