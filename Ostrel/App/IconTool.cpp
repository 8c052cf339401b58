// ostrel-icons <folder>: writes the application icon into <folder> as the desktop's hicolor
// theme lays it out (<n>x<n>/apps/<id>.png and scalable/apps/<id>.svg). Run by the build.

#include "Ostrel/App/AppIcon.h"
#include "Ostrel/UI/ViewText.h"
#include "OstrelPlatform/Product.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: ostrel-icons FOLDER\n", stderr);
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path root = argv[1];
    const std::string name = std::string(ostrel::product::applicationId);
    for (const int size : ostrel::app::AppIcon::Sizes) {
        const fs::path folder = root / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
        fs::create_directories(folder);
        if (!ostrel::app::AppIcon::image(size).save(ostrel::app::views::q((folder / (name + ".png")).string()))) {
            std::fprintf(stderr, "ostrel-icons: couldn't write the %dx%d icon\n", size, size);
            return 1;
        }
    }
    const fs::path scalable = root / "scalable" / "apps";
    fs::create_directories(scalable);
    std::ofstream(scalable / (name + ".svg")) << ostrel::app::AppIcon::svg();
    return 0;
}
