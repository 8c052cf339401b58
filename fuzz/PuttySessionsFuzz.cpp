// PuTTY's saved sessions from a registry export (any encoding Windows writes) or from a
// session file in PuTTY's own folder: any bytes give sessions or the export's refusal. The
// first byte picks the reader.

#include "FuzzSupport.h"

#include "OstrelSessions/Import/PuttyImporter.h"
#include "OstrelSessions/Import/Registry.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// One sessions folder for the whole run, whose only session file is rewritten each input.
const std::string& sessionsFolder()
{
    static const std::string folder = [] {
        char pattern[] = "/tmp/ostrel-fuzz-putty-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (!made)
            __builtin_trap();
        return std::string(made);
    }();
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace ostrel::sessions;
    if (size < 1)
        return 0;
    const ostrel::ByteView bytes(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        try {
            (void)PuttyImporter::importRegFile(bytes);
        } catch (const RegFileRegistry::NotARegFile&) {
        }
        break;
    case 1: {
        std::ofstream(sessionsFolder() + "/fuzz%20session", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        (void)PuttyImporter::importSessions(PuttyFolderRegistry(sessionsFolder()));
        break;
    }
    case 2:
        (void)PuttyImporter::decodeSessionName(ostrel::fuzz::text(bytes.data(), bytes.size()));
        break;
    default: {
        std::vector<std::string> warnings;
        (void)PuttyImporter::parsePortForwardings(std::string(ostrel::fuzz::text(bytes.data(), bytes.size())), warnings);
        break;
    }
    }
    return 0;
}
