#pragma once
// The official JavaScript client of the hosted backend, pinned by testsupport/backend-client's
// lock file and installed into the build folder on first use, for tests that hold the loopback
// stand-in to what the hosted services answer. drive() runs backend-client/drive.mjs with its
// JSON argument and gives back its lines, one JSON object per check.

#include "NodePackage.h"

#include <string>

namespace ostrel::testsupport::BackendJsClient {

NodeRun drive(const std::string& argumentJson);

} // namespace ostrel::testsupport::BackendJsClient
