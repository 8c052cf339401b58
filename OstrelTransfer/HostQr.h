#pragma once
// QR pictures of a text and the text of a QR code in a picture: the module matrix from
// libqrencode (8-bit mode, level L), a BGRA pixel buffer with a four-module quiet zone, and
// reading with zbar limited to QR. Picture files are decoded by a loader the application
// gives, so this module stays free of any toolkit. No state; any thread.

#include "OstrelPlatform/Error.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::transfer {

// A plain bitmap: width × height pixels, rows from the top, four bytes a pixel in the order
// blue, green, red and one ignored byte.
struct HostQrBitmap {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bgra;
    bool operator==(const HostQrBitmap&) const = default;
};

namespace HostQr {
    using Matrix = std::vector<std::vector<bool>>;   // rows from the top, true for dark

    // A picture of more pixels than this is never decoded nor read: a file of a few kilobytes can
    // claim tens of millions of them, and decoding and reading cost time and memory in their
    // number. A photo is decoded scaled down to the bound where its format allows; anything else
    // larger is refused with this error, whose what() is the sentence for the person.
    inline constexpr int64_t MaxPicturePixels = int64_t(4096) * 4096;
    class PictureTooLarge : public Error {
    public:
        PictureTooLarge(int width, int height);
    };

    std::optional<Matrix> moduleMatrix(std::string_view text);
    // Side: scale × (modules + 8); a scale below 2 draws at 1.
    std::optional<HostQrBitmap> render(std::string_view text, int scale);
    // Nothing when the buffer holds fewer than width × height × 4 bytes; extra bytes are cut.
    std::optional<HostQrBitmap> bitmap(int width, int height, const std::vector<uint8_t>& bgra);
    std::optional<HostQrBitmap> image(std::string_view text, int scale);
    // The first QR text zbar finds, as decoded; nothing for a picture past MaxPicturePixels.
    std::optional<std::string> read(const HostQrBitmap& picture);
    std::optional<std::string> read(int width, int height, const std::vector<uint8_t>& bgra);
    // The same from one byte of grey a pixel, rows packed (what a camera frame gives most cheaply).
    std::optional<std::string> readGrey(int width, int height, const std::vector<uint8_t>& grey);

    // Decodes the first frame of a picture file (PNG and JPEG at least); set by the application.
    using PictureLoader = std::function<std::optional<HostQrBitmap>(const std::string& path)>;
    void setPictureLoader(PictureLoader loader);
    PictureLoader pictureLoader();
    std::optional<std::string> readFile(const std::string& path);
} // namespace HostQr

} // namespace ostrel::transfer
