// Process entry: a helper role runs and ends the process, a second start hands over to the
// copy that runs already, otherwise the windowed application starts. Every mode first keeps
// its memory to itself (no core file, no reads by other processes of the account).

#include "Ostrel/App/OstrelApp.h"
#include "Ostrel/App/ProcessEntry.h"
#include "OstrelPlatform/CoreDumps.h"
#include "OstrelPlatform/NamespaceEntry.h"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    // A fenced shell's first step holds nothing yet and must stay dumpable to map itself.
    ostrel::platform::NamespaceEntry::runIfAsked(argc, argv);
    ostrel::platform::CoreDumps::refuse();
    ostrel::app::ProcessEntry::holdStandardDescriptors();
    const std::vector<std::string> arguments(argv, argv + argc);
    auto decision = ostrel::app::ProcessEntry::decide(arguments, ostrel::app::ModeConsole::standard());
    if (decision.exitStatus) {
        if (decision.notice)
            ostrel::app::OstrelApp::tell(argc, argv, *decision.notice);
        return *decision.exitStatus;
    }
    return ostrel::app::OstrelApp::run(argc, argv, std::move(decision));
}
