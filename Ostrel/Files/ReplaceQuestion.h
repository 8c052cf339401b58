#pragma once
// The question a copy asks for a file that is already where it goes. The name is the other
// side's (a server's listing), so it is shown as the file list shows it (VisibleText) and cut
// to what a question holds.

#include "OstrelAppCore/Files/Transfers.h"

#include <string>

namespace ostrel::app {

// Blocks on the main thread until the person answers: overwrite only for "Replace".
core::TransferConflict askToReplace(const std::string& name);

} // namespace ostrel::app
