#include "http/test_page.hpp"

#include "http/routes.hpp"

#include <initializer_list>
#include <string>

namespace rawspool::http {

namespace {

// Text for the printer's own fonts: printable ASCII; other bytes (a name in UTF-8, a control
// byte) become '?', and the characters that start a ZPL command are not passed on either.
std::string plain(std::string_view text, bool zpl) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool printable = byte >= 0x20 && byte < 0x7f && !(zpl && (c == '^' || c == '~'));
        if (printable) out += c;
        else if ((byte & 0xC0) != 0x80) out += '?'; // one mark for a whole UTF-8 character
    }
    return out;
}

// ESC/POS (Epson's command reference): ESC @ initialises, ESC a 1 centres, ESC ! 0x38 prints
// emphasised at double height and width, ESC ! 0 as usual, ESC d 4 feeds four lines, and
// GS V 66 3 feeds to the cutter and cuts partly (a printer without a cutter feeds).
std::string escposPage(const std::string& printer, const std::string& version, const std::string& time) {
    std::string page;
    const auto command = [&page](std::initializer_list<unsigned char> bytes) {
        for (const unsigned char byte : bytes) page += static_cast<char>(byte);
    };
    command({0x1b, '@', 0x1b, 'a', 1, 0x1b, '!', 0x38});
    page += "rawspool\n";
    command({0x1b, '!', 0});
    page += "Test page\n\n";
    command({0x1b, 'a', 0});
    if (!printer.empty()) page += "Printer: " + printer + "\n";
    page += "Version: " + version + "\n";
    page += "Time:    " + time + "\n";
    page += "If you can read this, the printer\nprints what rawspool sends it.\n";
    command({0x1b, 'd', 4, 0x1d, 'V', 66, 3});
    return page;
}

// ZPL (Zebra's programming guide): ^XA starts a label, ^CF0,h sets font 0 at height h, ^FO x,y
// places a field, ^FD its data up to ^FS; ^XZ ends the label and prints it.
std::string zplPage(const std::string& printer, const std::string& version, const std::string& time) {
    std::string page = "^XA\n^CF0,50\n^FO40,40^FDrawspool^FS\n^CF0,30\n^FO40,110^FDTest page^FS\n";
    int y = 160;
    const auto field = [&](const std::string& text) {
        page += "^FO40," + std::to_string(y) + "^FD" + text + "^FS\n";
        y += 40;
    };
    if (!printer.empty()) field("Printer: " + printer);
    field("Version: " + version);
    field("Time: " + time);
    page += "^XZ\n";
    return page;
}

} // namespace

std::optional<std::vector<unsigned char>> testPage(StatusLanguage language, std::string_view printer,
                                                   std::string_view version, WallClock::time_point now) {
    std::string page;
    const std::string time = isoTime(now);
    switch (language) {
    case StatusLanguage::escpos: page = escposPage(plain(printer, false), plain(version, false), time); break;
    case StatusLanguage::zpl: page = zplPage(plain(printer, true), plain(version, true), time); break;
    case StatusLanguage::none:
    case StatusLanguage::spooler: return std::nullopt;
    }
    return std::vector<unsigned char>(page.begin(), page.end());
}

} // namespace rawspool::http
