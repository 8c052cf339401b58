#include "Ostrel/UI/FilePanels.h"

#include "Ostrel/UI/ViewText.h"
#include "OstrelPlatform/Paths.h"

#include <QAbstractItemView>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QListView>
#include <QSettings>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
        patterns << "*." + views::q(extension);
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

// The dialog's state file private before the dialog opens and after it has written it.
struct PrivateState {
    PrivateState() { FilePanels::followConfigHome(); }
    ~PrivateState() { FilePanels::followConfigHome(); }
};

} // namespace

void FilePanels::followConfigHome()
{
    const std::filesystem::path home = platform::Paths::configHome();
    const QString folder = views::q(home.string());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder);
    // Made 0600 before Qt writes it (its writes keep an existing file's mode), and set so again.
    std::error_code ignored;
    std::filesystem::create_directories(home, ignored);
    const std::filesystem::path state = home / "QtProject.conf";
    const int fd = ::open(state.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        (void)::fchmod(fd, 0600);
        ::close(fd);
    }
}

std::filesystem::path FilePanels::saveFolder(const SaveRequest& request)
{
    std::error_code error;
    if (request.start && std::filesystem::is_directory(*request.start, error))
        return *request.start;
    const std::filesystem::path home = platform::Paths::home();
    if (!request.startInDocuments)
        return home;
    const std::filesystem::path documents = platform::Paths::documentsFolder();
    std::filesystem::create_directories(documents, error);
    return std::filesystem::is_directory(documents, error) ? documents : home;
}

void FilePanels::setPresenter(std::shared_ptr<Presenter> replacement)
{
    std::lock_guard lock(presenterLock);
    presenter = std::move(replacement);
}

std::optional<std::filesystem::path> FilePanels::open(const OpenRequest& request)
{
    if (const auto seam = current())
        return seam->open(request);
    const PrivateState privateState;
    std::error_code error;
    const QString start = request.start && std::filesystem::is_directory(*request.start, error)
                              ? views::q(request.start->string())
                              : QString();
    if (request.folders)
        return chosen(QFileDialog::getExistingDirectory(nullptr, views::q(request.title), start));
    if (request.showHidden) {
        QFileDialog dialog(nullptr, views::q(request.title), start, filterFor(request.extensions));
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setFilter(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        dialog.setFileMode(QFileDialog::ExistingFile);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return std::nullopt;
        return chosen(dialog.selectedFiles().front());
    }
    return chosen(QFileDialog::getOpenFileName(nullptr, views::q(request.title), start,
                                               filterFor(request.extensions)));
}

std::optional<std::filesystem::path> FilePanels::save(const SaveRequest& request)
{
    const std::filesystem::path folder = saveFolder(request);
    if (const auto seam = current())
        return seam->save(request);
    const PrivateState privateState;
    const QString start = views::q((folder / request.proposedName).string());
    return chosen(QFileDialog::getSaveFileName(nullptr, views::q(request.title), start,
                                               filterFor(request.extensions)));
}

std::vector<std::filesystem::path> FilePanels::openMany(const OpenManyRequest& request)
{
    if (const auto seam = current())
        return seam->openMany(request);
    const PrivateState privateState;
    // The native dialogs choose files or folders, never both; Qt's own dialog, with its list
    // set to extended selection, takes both in one pass.
    // In the home folder, not the process's working folder (whatever the launcher left).
    QFileDialog dialog(nullptr, views::q(request.title), views::q(platform::Paths::home().string()));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    for (auto* view : dialog.findChildren<QAbstractItemView*>())
        view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Accepting with a folder selected takes it instead of opening it.
    if (auto* buttons = dialog.findChild<QDialogButtonBox*>()) {
        QObject::disconnect(buttons, &QDialogButtonBox::accepted, &dialog, nullptr);
        QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, [&dialog] { dialog.QDialog::accept(); });
    }
    std::vector<std::filesystem::path> out;
    if (dialog.exec() != QDialog::Accepted)
        return out;
    // Each selected entry by its own path: a path typed into the name field selects its file
    // wherever it lies, not only in the folder the dialog shows.
    QStringList chosen;
    if (auto* list = dialog.findChild<QListView*>("listView"))
        for (const auto& index : list->selectionModel()->selectedIndexes())
            if (index.column() == 0)
                chosen << index.data(QFileSystemModel::FilePathRole).toString();
    if (chosen.isEmpty())
        chosen = dialog.selectedFiles();
    chosen.removeDuplicates();
    for (const auto& file : chosen)
        out.emplace_back(file.toStdString());
    return out;
}

std::optional<std::filesystem::path> FilePanels::folder(const FolderRequest& request)
{
    // A fresh home may not have it yet; made here, the dialog opens in it and can be accepted.
    const std::filesystem::path downloads = platform::Paths::downloadsFolder();
    std::error_code ignored;
    std::filesystem::create_directories(downloads, ignored);
    if (const auto seam = current())
        return seam->folder(request);
    const PrivateState privateState;
    QFileDialog dialog(nullptr, views::q(request.title), views::q(downloads.string()));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setLabelText(QFileDialog::Accept, views::q(request.button));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return chosen(dialog.selectedFiles().front());
}

} // namespace ostrel::app
