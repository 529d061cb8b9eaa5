#include "cloud/raster.hpp"

#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_FAILURE_USERMSG
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wuseless-cast"
#pragma GCC diagnostic ignored "-Wcast-qual"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include <algorithm>
#include <climits>
#include <memory>

namespace rawspool::cloud {

Result<GreyImage> decodePng(const std::vector<unsigned char>& png) {
    if (png.size() > static_cast<std::size_t>(INT_MAX)) return Failure{0, "the image is too large"};
    int width = 0;
    int height = 0;
    int channels = 0;
    // Grey and alpha: transparent dots are laid on white paper.
    std::unique_ptr<unsigned char, void (*)(void*)> pixels(
        stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width, &height, &channels, 2), stbi_image_free);
    if (!pixels) return Failure{0, std::string("the image does not decode as PNG: ") + stbi_failure_reason()};
    GreyImage image;
    image.width = static_cast<std::size_t>(width);
    image.height = static_cast<std::size_t>(height);
    image.levels.resize(image.width * image.height);
    for (std::size_t i = 0; i < image.levels.size(); ++i) {
        const unsigned grey = pixels.get()[2 * i];
        const unsigned alpha = pixels.get()[2 * i + 1];
        image.levels[i] = static_cast<unsigned char>((grey * alpha + 255 * (255 - alpha) + 127) / 255);
    }
    return image;
}

GreyImage fitWidth(const GreyImage& image, std::size_t width) {
    if (image.width <= width || width == 0) return image;
    GreyImage fitted;
    fitted.width = width;
    fitted.height = std::max<std::size_t>(1, (image.height * width + image.width / 2) / image.width);
    fitted.levels.resize(fitted.width * fitted.height);
    for (std::size_t y = 0; y < fitted.height; ++y) {
        const std::size_t top = y * image.height / fitted.height;
        const std::size_t bottom = std::max(top + 1, (y + 1) * image.height / fitted.height);
        for (std::size_t x = 0; x < fitted.width; ++x) {
            const std::size_t left = x * image.width / fitted.width;
            const std::size_t right = std::max(left + 1, (x + 1) * image.width / fitted.width);
            std::uint64_t sum = 0;
            for (std::size_t sy = top; sy < bottom; ++sy)
                for (std::size_t sx = left; sx < right; ++sx) sum += image.levels[sy * image.width + sx];
            const std::uint64_t count = (bottom - top) * (right - left);
            fitted.levels[y * fitted.width + x] = static_cast<unsigned char>((sum + count / 2) / count);
        }
    }
    return fitted;
}

BitImage dither(const GreyImage& image) {
    BitImage out;
    out.width = image.width;
    out.height = image.height;
    out.rowBytes = (image.width + 7) / 8;
    out.bits.assign(out.rowBytes * out.height, 0);
    // Errors in sixteenths, carried to the right on this row and to the row below.
    std::vector<int> current(image.width + 2, 0);
    std::vector<int> next(image.width + 2, 0);
    for (std::size_t y = 0; y < image.height; ++y) {
        std::fill(next.begin(), next.end(), 0);
        for (std::size_t x = 0; x < image.width; ++x) {
            const int level = image.levels[y * image.width + x] * 16 + current[x + 1];
            const bool black = level < 128 * 16;
            const int error = level - (black ? 0 : 255 * 16);
            if (black) out.bits[y * out.rowBytes + x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
            current[x + 2] += error * 7 / 16;
            next[x] += error * 3 / 16;
            next[x + 1] += error * 5 / 16;
            next[x + 2] += error * 1 / 16;
        }
        std::swap(current, next);
    }
    return out;
}

std::size_t defaultWidth(StatusLanguage language) { return language == StatusLanguage::zpl ? 812 : 576; }

std::vector<unsigned char> escposRaster(const BitImage& image) {
    std::vector<unsigned char> out;
    for (std::size_t top = 0; top < image.height; top += escposBandRows) {
        const std::size_t rows = std::min(escposBandRows, image.height - top);
        const unsigned char head[] = {0x1D, 0x76, 0x30, 0x00,
                                      static_cast<unsigned char>(image.rowBytes & 0xFF),
                                      static_cast<unsigned char>(image.rowBytes >> 8),
                                      static_cast<unsigned char>(rows & 0xFF), static_cast<unsigned char>(rows >> 8)};
        out.insert(out.end(), std::begin(head), std::end(head));
        const auto first = image.bits.begin() + static_cast<std::ptrdiff_t>(top * image.rowBytes);
        out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(rows * image.rowBytes));
    }
    return out;
}

std::vector<unsigned char> zplRaster(const BitImage& image) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out = "^XA";
    const std::size_t bandRows = std::max<std::size_t>(1, 99999 / std::max<std::size_t>(1, image.rowBytes));
    for (std::size_t top = 0; top < image.height; top += bandRows) {
        const std::size_t rows = std::min(bandRows, image.height - top);
        const std::string count = std::to_string(rows * image.rowBytes);
        out += "^FO0," + std::to_string(top) + "^GFA," + count + "," + count + "," + std::to_string(image.rowBytes) + ",";
        for (std::size_t i = top * image.rowBytes; i < (top + rows) * image.rowBytes; ++i) {
            out += hex[image.bits[i] >> 4];
            out += hex[image.bits[i] & 15];
        }
        out += "^FS";
    }
    out += "^XZ";
    return {out.begin(), out.end()};
}

Result<std::vector<unsigned char>> renderPng(const std::vector<unsigned char>& png, StatusLanguage language,
                                             std::int64_t width) {
    if (language != StatusLanguage::escpos && language != StatusLanguage::zpl)
        return Failure{0, "an image needs printer_status escpos or zpl"};
    Result<GreyImage> decoded = decodePng(png);
    if (!decoded) return decoded.failure();
    const std::size_t dots = width > 0 ? static_cast<std::size_t>(width) : defaultWidth(language);
    const BitImage bits = dither(fitWidth(decoded.value(), dots));
    return language == StatusLanguage::zpl ? zplRaster(bits) : escposRaster(bits);
}

} // namespace rawspool::cloud
