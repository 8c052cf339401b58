#include "Ostrel/UI/FilePanels.h"

#include <QFileDialog>
#include <QStandardPaths>
#include <QStringList>

#include <mutex>

namespace ostrel::app {

namespace {

std::mutex presenterLock;   // guards presenter
std::shared_ptr<FilePanels::Presenter> presenter;

QString filterFor(const std::vector<std::string>& extensions)
{
    if (extensions.empty())
        return {};
    QStringList patterns;
    for (const auto& extension : extensions)
        patterns << "*." + QString::fromStdString(extension);
    return patterns.join(' ');
}

std::optional<std::filesystem::path> chosen(const QString& file)
{
    if (file.isEmpty())
        return std::nullopt;
    return std::filesystem::path(file.toStdString());
}

std::shared_ptr<FilePanels::Presenter> current()
{
    std::lock_guard lock(presenterLock);
    return presenter;
}

} // namespace

void FilePanels::setPresenter(std::shared_ptr<Presenter> replacement)
{
    std::lock_guard lock(presenterLock);
    presenter = std::move(replacement);
}

std::optional<std::filesystem::path> FilePanels::open(const OpenRequest& request)
{
    if (const auto seam = current())
        return seam->open(request);
    std::error_code error;
    const QString start = request.start && std::filesystem::is_directory(*request.start, error)
                              ? QString::fromStdString(request.start->string())
                              : QString();
    if (request.folders)
        return chosen(QFileDialog::getExistingDirectory(nullptr, QString::fromStdString(request.title), start));
    return chosen(QFileDialog::getOpenFileName(nullptr, QString::fromStdString(request.title), start,
                                               filterFor(request.extensions)));
}

std::optional<std::filesystem::path> FilePanels::save(const SaveRequest& request)
{
    if (const auto seam = current())
        return seam->save(request);
    QString start = QString::fromStdString(request.proposedName);
    std::error_code error;
    if (request.start && std::filesystem::is_directory(*request.start, error)) {
        start = QString::fromStdString(request.start->string()) + "/" + start;
    } else if (request.startInDocuments) {
        const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        if (!documents.isEmpty())
            start = documents + "/" + start;
    }
    return chosen(QFileDialog::getSaveFileName(nullptr, QString::fromStdString(request.title), start,
                                               filterFor(request.extensions)));
}

} // namespace ostrel::app
