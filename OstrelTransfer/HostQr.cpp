#include "OstrelTransfer/HostQr.h"

#include <qrencode.h>
#include <zbar.h>

using namespace zbar;   // the C interface sits in this namespace when built as C++

#include <memory>
#include <string>
#include <mutex>

namespace ostrel::transfer {

namespace {

std::mutex loaderLock;
HostQr::PictureLoader installedLoader;

} // namespace

std::optional<HostQr::Matrix> HostQr::moduleMatrix(std::string_view text)
{
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_L),
        QRcode_free);
    if (!code || code->width < 1)
        return std::nullopt;
    const int size = code->width;
    Matrix matrix(static_cast<size_t>(size), std::vector<bool>(static_cast<size_t>(size)));
    for (int row = 0; row < size; ++row)
        for (int column = 0; column < size; ++column)
            matrix[size_t(row)][size_t(column)] = (code->data[row * size + column] & 1) != 0;
    return matrix;
}

std::optional<HostQrBitmap> HostQr::render(std::string_view text, int scale)
{
    const auto matrix = moduleMatrix(text);
    if (!matrix)
        return std::nullopt;
    if (scale < 2)
        scale = 1;
    const int modules = static_cast<int>(matrix->size());
    const int side = scale * (modules + 8);
    HostQrBitmap picture{side, side, std::vector<uint8_t>(size_t(side) * size_t(side) * 4, 255)};
    for (int i = 0; i < modules; ++i)
        for (int j = 0; j < modules; ++j) {
            if (!(*matrix)[size_t(i)][size_t(j)])
                continue;
            for (int y = scale * (i + 4); y < scale * (i + 5); ++y)
                for (int x = scale * (j + 4); x < scale * (j + 5); ++x) {
                    uint8_t* pixel = &picture.bgra[(size_t(y) * size_t(side) + size_t(x)) * 4];
                    pixel[0] = pixel[1] = pixel[2] = 0;
                }
        }
    return picture;
}

std::optional<HostQrBitmap> HostQr::bitmap(int width, int height, const std::vector<uint8_t>& bgra)
{
    if (width <= 0 || height <= 0)
        return std::nullopt;
    const size_t needed = size_t(width) * size_t(height) * 4;
    if (bgra.size() < needed)
        return std::nullopt;
    return HostQrBitmap{width, height, std::vector<uint8_t>(bgra.begin(), bgra.begin() + std::ptrdiff_t(needed))};
}

std::optional<HostQrBitmap> HostQr::image(std::string_view text, int scale)
{
    const auto picture = render(text, scale);
    return picture ? bitmap(picture->width, picture->height, picture->bgra) : std::nullopt;
}

std::optional<std::string> HostQr::read(const HostQrBitmap& picture)
{
    if (picture.width <= 0 || picture.height <= 0 || picture.bgra.size() < size_t(picture.width) * size_t(picture.height) * 4
        || int64_t(picture.width) * int64_t(picture.height) > MaxPicturePixels)
        return std::nullopt;
    // zbar reads grey; the fourth byte plays no part.
    std::vector<uint8_t> grey(size_t(picture.width) * size_t(picture.height));
    for (size_t i = 0; i < grey.size(); ++i) {
        const uint8_t* pixel = &picture.bgra[i * 4];
        grey[i] = static_cast<uint8_t>((pixel[0] * 29u + pixel[1] * 150u + pixel[2] * 77u) >> 8);
    }
    return readGrey(picture.width, picture.height, grey);
}

HostQr::PictureTooLarge::PictureTooLarge(int width, int height)
    : Error("That picture is too large to read (" + std::to_string(width) + " \u00d7 " + std::to_string(height)
            + " pixels): Ostrel reads pictures of up to 16 million pixels. Use a smaller picture of the code, or a "
              "screenshot of it.")
{
}

std::optional<std::string> HostQr::readGrey(int width, int height, const std::vector<uint8_t>& grey)
{
    if (width <= 0 || height <= 0 || grey.size() < size_t(width) * size_t(height)
        || int64_t(width) * int64_t(height) > MaxPicturePixels)
        return std::nullopt;
    zbar_image_scanner_t* scanner = zbar_image_scanner_create();
    zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    // The bytes as encoded: zbar would otherwise guess a character set for non-ASCII text.
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
    zbar_image_t* image = zbar_image_create();
    zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(image, static_cast<unsigned>(width), static_cast<unsigned>(height));
    zbar_image_set_data(image, grey.data(), size_t(width) * size_t(height), nullptr);
    std::optional<std::string> found;
    if (zbar_scan_image(scanner, image) > 0)
        for (const zbar_symbol_t* symbol = zbar_image_first_symbol(image); symbol && !found;
             symbol = zbar_symbol_next(symbol)) {
            if (zbar_symbol_get_type(symbol) != ZBAR_QRCODE)
                continue;
            const char* data = zbar_symbol_get_data(symbol);
            if (data)
                found = std::string(data, zbar_symbol_get_data_length(symbol));
        }
    zbar_image_destroy(image);
    zbar_image_scanner_destroy(scanner);
    return found;
}

std::optional<std::string> HostQr::read(int width, int height, const std::vector<uint8_t>& bgra)
{
    const auto picture = bitmap(width, height, bgra);
    return picture ? read(*picture) : std::nullopt;
}

void HostQr::setPictureLoader(PictureLoader loader)
{
    std::lock_guard lock(loaderLock);
    installedLoader = std::move(loader);
}

HostQr::PictureLoader HostQr::pictureLoader()
{
    std::lock_guard lock(loaderLock);
    return installedLoader;
}

std::optional<std::string> HostQr::readFile(const std::string& path)
{
    const PictureLoader loader = pictureLoader();
    if (!loader)
        return std::nullopt;
    const auto picture = loader(path);
    return picture ? read(*picture) : std::nullopt;
}

} // namespace ostrel::transfer
