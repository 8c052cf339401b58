#include "Ostrel/Completion/SnippetPrompt.h"

#include "Ostrel/UI/Prompts.h"

#include "OstrelComplete/Snippets/Snippet.h"

#include <map>

namespace ostrel::app {

std::optional<std::string> SnippetPrompt::ask(const std::string& name, const std::string& body)
{
    const complete::Snippet snippet(complete::fromUtf8(name), complete::fromUtf8(body));
    const auto& variables = snippet.variables();
    if (variables.empty())
        return body;
    std::vector<AlertField> fields;
    for (const auto& variable : variables)
        fields.push_back({complete::toUtf8(variable.name), complete::toUtf8(variable.defaultValue.value_or(u""))});
    const auto texts = Prompts::fields(name.empty() ? "Fill in the snippet" : name,
                                       "Fill in the blanks. The command is put on the prompt; nothing runs until you "
                                       "press Return.",
                                       "Insert", fields);
    if (!texts)
        return std::nullopt;
    std::map<complete::Text, complete::Text> values;
    for (size_t i = 0; i < variables.size() && i < texts->size(); ++i)
        values[variables[i].name] = complete::fromUtf8((*texts)[i]);
    return complete::toUtf8(snippet.render(&values).text);
}

} // namespace ostrel::app
