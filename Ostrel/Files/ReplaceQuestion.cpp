#include "Ostrel/Files/ReplaceQuestion.h"

#include "Ostrel/Files/VisibleText.h"
#include "Ostrel/UI/Prompts.h"

namespace ostrel::app {

core::TransferConflict askToReplace(const std::string& name)
{
    const bool replace = Prompts::confirm("Already exists", VisibleText::quoted(name) + " already exists in the destination. Replace it?",
                                          "Replace", Destructive::Yes);
    return replace ? core::TransferConflict::overwrite : core::TransferConflict::skip;
}

} // namespace ostrel::app
