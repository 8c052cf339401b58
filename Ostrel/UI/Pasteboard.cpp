#include "Ostrel/UI/Pasteboard.h"

#include "Ostrel/UI/ViewText.h"

#include <QClipboard>
#include <QGuiApplication>

namespace ostrel::app {

namespace {

std::function<void(const std::string&)>& copier()
{
    static std::function<void(const std::string&)> shared;
    return shared;
}

} // namespace

void Pasteboard::copy(const std::string& text)
{
    if (copier()) {
        copier()(text);
        return;
    }
    if (auto* clipboard = QGuiApplication::clipboard())
        clipboard->setText(views::q(text), QClipboard::Clipboard);
}

void Pasteboard::setCopier(std::function<void(const std::string&)> replacement)
{
    copier() = std::move(replacement);
}

} // namespace ostrel::app
