#include "OstrelTransfer/HostQr.h"

#include "OstrelTransfer/HostCodec.h"

#include "testsupport/Command.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace ostrel;
using namespace ostrel::transfer;
namespace ts = ostrel::testsupport;

namespace {

bool white(const HostQrBitmap& picture, int x, int y)
{
    const uint8_t* pixel = &picture.bgra[(size_t(y) * size_t(picture.width) + size_t(x)) * 4];
    return pixel[0] == 255 && pixel[1] == 255 && pixel[2] == 255 && pixel[3] == 255;
}

// A binary PPM of the picture, which zbarimg reads.
std::string savePpm(const HostQrBitmap& picture, const std::string& path)
{
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << picture.width << " " << picture.height << "\n255\n";
    for (size_t i = 0; i < picture.bgra.size(); i += 4)
        out << char(picture.bgra[i + 2]) << char(picture.bgra[i + 1]) << char(picture.bgra[i]);
    return path;
}

// The qrencode program's ASCII drawing ("##" a dark module) as a bitmap, 4 pixels a module.
HostQrBitmap fromQrencode(const std::string& text)
{
    ts::TempDir dir;
    std::ofstream(dir / "in", std::ios::binary) << text;
    const auto drawn = ts::runCommand("qrencode -l L -t ASCII -r " + ts::shellQuote((dir / "in").string()));
    EXPECT_EQ(drawn.exitCode, 0);
    std::vector<std::string> rows;
    std::istringstream lines(drawn.output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            rows.push_back(line);
    const int modules = int(rows.size());
    const int scale = 4;
    HostQrBitmap picture{modules * scale, modules * scale, std::vector<uint8_t>(size_t(modules * scale) * size_t(modules * scale) * 4, 255)};
    for (int i = 0; i < modules; ++i)
        for (int j = 0; j < modules && size_t(j * 2) < rows[size_t(i)].size(); ++j)
            if (rows[size_t(i)][size_t(j * 2)] == '#')
                for (int y = i * scale; y < (i + 1) * scale; ++y)
                    for (int x = j * scale; x < (j + 1) * scale; ++x) {
                        uint8_t* pixel = &picture.bgra[(size_t(y) * size_t(picture.width) + size_t(x)) * 4];
                        pixel[0] = pixel[1] = pixel[2] = 0;
                    }
    return picture;
}

} // namespace

TEST(HostQr, MatrixPictureAndQuietZone)
{
    const auto matrix = HostQr::moduleMatrix("hello");
    ASSERT_TRUE(matrix);
    const int modules = int(matrix->size());
    EXPECT_EQ(modules, 21) << "five bytes fit version 1 at level L";
    for (const auto& row : *matrix)
        EXPECT_EQ(int(row.size()), modules);
    EXPECT_TRUE((*matrix)[0][0]) << "a finder pattern's corner";

    for (int scale : {-3, 0, 1}) {
        const auto picture = HostQr::render("hello", scale);
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->width, modules + 8) << scale;
        EXPECT_EQ(picture->height, picture->width);
    }
    const auto big = HostQr::image("hello", 6);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->width, 6 * (modules + 8));
    for (int edge = 0; edge < 24; ++edge)
        for (int along = 0; along < big->width; ++along) {
            ASSERT_TRUE(white(*big, along, edge) && white(*big, edge, along));
            ASSERT_TRUE(white(*big, along, big->height - 1 - edge) && white(*big, big->width - 1 - edge, along));
        }
    EXPECT_FALSE(white(*big, 24, 24)) << "the symbol starts after four modules";

    std::vector<uint8_t> bytes(2 * 2 * 4, 255);
    EXPECT_TRUE(HostQr::bitmap(2, 2, bytes));
    bytes.pop_back();
    EXPECT_FALSE(HostQr::bitmap(2, 2, bytes));
    bytes.resize(100, 7);
    EXPECT_EQ(HostQr::bitmap(2, 2, bytes)->bgra.size(), 16u);
    EXPECT_FALSE(HostQr::bitmap(0, 2, bytes));
}

// Our pictures read by zbarimg; the qrencode program's codes read by us.
TEST(HostQr, ReadsAgainstTheOutsideTools)
{
    HostEntry entry;
    entry.name = "caf\u00e9";
    entry.host = "h.example";
    const auto qrText = HostCodec::toQrText({entry});
    ASSERT_TRUE(qrText);
    ts::TempDir dir;
    for (const std::string& text : {*qrText, std::string("gr\u00fc\u00dfe \u65e5\u672c")}) {
        SCOPED_TRACE(text);
        const auto picture = HostQr::image(text, 6);
        ASSERT_TRUE(picture);
        EXPECT_EQ(HostQr::read(*picture), text);
        const auto decoded = ts::runCommand("zbarimg --raw -q -Sbinary " + ts::shellQuote(savePpm(*picture, (dir / "code.ppm").string()))
                                            + " 2>/dev/null");
        EXPECT_EQ(decoded.output, text) << "binary mode prints the bytes alone";
        EXPECT_EQ(HostQr::read(fromQrencode(text)), text);
    }
    EXPECT_FALSE(HostQr::read(HostQrBitmap{50, 50, std::vector<uint8_t>(50 * 50 * 4, 255)}));

    // Two codes side by side: one of their texts, whole.
    const auto left = *HostQr::image("left code", 4);
    const auto right = *HostQr::image("right code", 4);
    HostQrBitmap both{left.width + right.width, std::max(left.height, right.height), {}};
    both.bgra.assign(size_t(both.width) * size_t(both.height) * 4, 255);
    for (int y = 0; y < left.height; ++y)
        std::copy_n(&left.bgra[size_t(y) * size_t(left.width) * 4], size_t(left.width) * 4, &both.bgra[size_t(y) * size_t(both.width) * 4]);
    for (int y = 0; y < right.height; ++y)
        std::copy_n(&right.bgra[size_t(y) * size_t(right.width) * 4], size_t(right.width) * 4,
                    &both.bgra[(size_t(y) * size_t(both.width) + size_t(left.width)) * 4]);
    const auto one = HostQr::read(both);
    ASSERT_TRUE(one);
    EXPECT_TRUE(*one == "left code" || *one == "right code") << *one;

    HostQr::setPictureLoader(nullptr);
    EXPECT_FALSE(HostQr::readFile((dir / "code.ppm").string()));
    HostQr::setPictureLoader([&](const std::string& path) -> std::optional<HostQrBitmap> {
        return path == (dir / "code.ppm").string() ? HostQr::image("from a file", 3) : std::nullopt;
    });
    EXPECT_EQ(HostQr::readFile((dir / "code.ppm").string()), "from a file");
    EXPECT_FALSE(HostQr::readFile((dir / "missing.png").string()));
    HostQr::setPictureLoader(nullptr);
}
