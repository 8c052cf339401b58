// Requests a local program sends the SSH agent the application serves for git: any payload
// gets a reply, never one over the frame limit; a signature is made only with a key the agent
// holds.

#include "FuzzSupport.h"

#include "OstrelGit/OpenSshKeys.h"
#include "OstrelGit/SshAgentServer.h"

using namespace ostrel::git;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<Ed25519Key> keys = [] {
        const auto pair = OpenSshKeys::generate("fuzz@ostrel");
        const auto key = OpenSshKeys::parse(pair.privateKeyPem);
        if (!key)
            __builtin_trap();
        return std::vector<Ed25519Key>{*key};
    }();
    std::string signedBy;
    const ostrel::Bytes reply = SshAgentServer::handle(ostrel::ByteView(data, size), keys, &signedBy);
    if (reply.empty() || reply.size() > SshAgentServer::MaxFrame)
        __builtin_trap();
    if (!signedBy.empty() && signedBy != keys[0].fingerprint())
        __builtin_trap();
    return 0;
}
