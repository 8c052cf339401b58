#include "BackendJsClient.h"

namespace ostrel::testsupport {

NodeRun BackendJsClient::drive(const std::string& argumentJson)
{
    const auto folder = NodePackage::installed(
        OSTREL_BACKEND_CLIENT_SOURCE, OSTREL_BACKEND_CLIENT_INSTALL,
        std::filesystem::path("node_modules") / "@supabase" / "supabase-js" / "package.json", {"drive.mjs"});
    return NodePackage::run(folder / "drive.mjs", {argumentJson});
}

} // namespace ostrel::testsupport
