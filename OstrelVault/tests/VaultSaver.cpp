// A child for the kill-during-save test. "VaultSaver PATH KEYHEX STEP" opens the vault, raises
// the setting "counter" by one and saves, killing itself with SIGKILL when the save reaches
// STEP (0, 1 or 2; any other number: no kill). "VaultSaver PATH KEYHEX loop" saves over and
// over, printing "saved N" after each save, until it is killed.

#include "OstrelPlatform/Crypto.h"
#include "OstrelVault/VaultStore.h"

#include <csignal>
#include <cstdio>
#include <string>

using ostrel::vault::VaultStore;

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    const auto key = ostrel::platform::Crypto::fromHex(argv[2]);
    auto store = key ? VaultStore::open(argv[1], *key) : nullptr;
    if (!store)
        return 3;
    const std::string mode = argv[3];
    auto counter = [&] { return std::stoll(store->data()->settings["counter"]); };
    if (mode == "loop") {
        for (;;) {
            const long long next = counter() + 1;
            {
                auto lock = store->lock();
                store->data()->settings["counter"] = std::to_string(next);
            }
            store->save();
            std::printf("saved %lld\n", next);
            std::fflush(stdout);
        }
    }
    const int killAt = std::stoi(mode);
    store->onSaveStep([killAt](VaultStore::SaveStep step) {
        if (static_cast<int>(step) == killAt)
            std::raise(SIGKILL);
    });
    store->data()->settings["counter"] = std::to_string(counter() + 1);
    store->save();
    return 0;
}
