#include "Ostrel/AppComposition.h"

#include "Ostrel/BackgroundFeature.h"
#include "Ostrel/views/BenchWindow.h"

namespace ostrel::app {

AppParts AppComposition::parts()
{
    AppParts parts = AppParts::standard();
    parts.installBackground = BackgroundFeature::install;
    parts.runBench = [](const std::optional<std::string>& resultFile) { BenchWindow::run(resultFile); };
    return parts;
}

} // namespace ostrel::app
