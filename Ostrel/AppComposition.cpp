#include "Ostrel/AppComposition.h"

#include "Ostrel/BackgroundFeature.h"

namespace ostrel::app {

AppParts AppComposition::parts()
{
    AppParts parts = AppParts::standard();
    parts.installBackground = BackgroundFeature::install;
    return parts;
}

} // namespace ostrel::app
