// An image job turned into the printer's own raster command: the PNG decoded, scaled down to
// the printer's width where it is wider, dithered to one bit (Floyd-Steinberg) and written as
// ESC/POS `GS v 0` or ZPL `^GF` in bands the commands' counts can hold.
#pragma once

#include "console/result.hpp"
#include "settings/settings.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace rawspool::cloud {

// One bit a dot, rows of whole bytes, the leftmost dot the most significant bit; 1 prints.
struct BitImage {
    std::size_t width = 0; // dots
    std::size_t height = 0;
    std::size_t rowBytes = 0;
    std::vector<unsigned char> bits;
};

// Grey levels (0 black to 255 white), one a dot, row by row.
struct GreyImage {
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<unsigned char> levels;
};

// A PNG decoded to grey levels, transparency over white; a failure when it is not one.
Result<GreyImage> decodePng(const std::vector<unsigned char>& png);
// Narrower to `width` dots (an average over each dot's area) when it is wider; as it is else.
GreyImage fitWidth(const GreyImage& image, std::size_t width);
BitImage dither(const GreyImage& image);

// The common width of each language's printers, in dots: a 80 mm receipt at 203 dpi (576),
// a 4 inch label at 203 dpi (812).
std::size_t defaultWidth(StatusLanguage language);

// The most rows one `GS v 0` carries here (well within every printer's count of rows).
inline constexpr std::size_t escposBandRows = 1024;
std::vector<unsigned char> escposRaster(const BitImage& image);
// One label, `^GFA` bands of at most 99999 bytes each.
std::vector<unsigned char> zplRaster(const BitImage& image);

// The job's bytes for the printer: the PNG rendered in its language at `width` dots (0: the
// language's common width).
Result<std::vector<unsigned char>> renderPng(const std::vector<unsigned char>& png, StatusLanguage language,
                                             std::int64_t width);

} // namespace rawspool::cloud
