// Process entry: a helper role runs and ends the process, a second start hands over to the
// copy that runs already, otherwise the windowed application starts.

#include "Ostrel/App/OstrelApp.h"
#include "Ostrel/App/ProcessEntry.h"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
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
