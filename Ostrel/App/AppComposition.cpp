#include "Ostrel/App/AppComposition.h"

#include "Ostrel/Background/BackgroundFeature.h"
#include "Ostrel/Tabs/BenchWindow.h"

namespace ostrel::app {

AppParts AppComposition::parts()
{
    AppParts parts = AppParts::standard();
    parts.installBackground = BackgroundFeature::install;
    parts.runBench = [](const std::optional<std::string>& resultFile) { BenchWindow::run(resultFile); };
    return parts;
}

} // namespace ostrel::app
