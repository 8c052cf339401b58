#include "OstrelAppCore/Files/RemoteFs.h"

#include "OstrelAppCore/Demo/DemoIdentity.h"
#include "OstrelAppCore/Files/FilePaths.h"
#include "OstrelAppCore/Files/ThisComputer.h"

#include "OstrelSessions/Sftp/CopyFailure.h"
#include "OstrelSessions/Sftp/SftpClient.h"
#include "OstrelSessions/Ssh/SshConnection.h"

#include "OstrelData/Guid.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/Text.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::core {

namespace fs = std::filesystem;
using sessions::FileByteSource;
namespace TransferPump = sessions::TransferPump;

namespace {

const char* const fallbackRefusal = "This server has no SFTP, so Ostrel can only list, download and upload here.";

std::string notStarted(const std::string& name)
{
    return "The file connection to " + name + " didn't start in time: a start-up file on the host that reads its "
           "input (such as ~/.bashrc) can hold it. The next try makes a new connection.";
}

std::string notSpoken(const std::string& name)
{
    return "The file connection to " + name + " didn't start: a start-up file on the host that prints text (such as "
           "~/.bashrc) wrote into it. The next try starts it again.";
}

[[noreturn]] void throwSystem(int error)
{
    throw RemoteFileError(std::generic_category().message(error));
}

// Runs a local file-manager step, turning the system's failure into its own sentence.
template <class F> auto localStep(F step)
{
    try {
        return step();
    } catch (const fs::filesystem_error& error) {
        throwSystem(error.code().value());
    }
}

std::string accountName(uid_t uid)
{
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return found->pw_name;
    return "";
}

std::string groupName(gid_t gid)
{
    group entry{};
    group* found = nullptr;
    char buffer[4096];
    if (::getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return found->gr_name;
    return "";
}

std::string uppercaseUuid()
{
    return platform::Text::uppercased(data::Guid::random().description());
}

} // namespace

RemoteFs::RemoteFs(Private, std::shared_ptr<sessions::Sftp> sftp, std::shared_ptr<sessions::ScpFallback> scp,
                   bool isLocal, std::string name, std::string home)
    : m_sftp(std::move(sftp)), m_scp(std::move(scp)), m_isLocal(isLocal), m_name(std::move(name)),
      m_home(std::move(home))
{
}

std::shared_ptr<RemoteFs> RemoteFs::local()
{
    std::string home = DemoIdentity::home().value_or(platform::Paths::home().string());
    return std::make_shared<RemoteFs>(Private{}, nullptr, nullptr, true, "This computer", std::move(home));
}

std::shared_ptr<RemoteFs> RemoteFs::over(std::shared_ptr<sessions::Sftp> sftp, std::string name)
{
    std::string home = sftp->homeDirectory().empty() ? "/" : sftp->homeDirectory();
    return std::make_shared<RemoteFs>(Private{}, std::move(sftp), nullptr, false, std::move(name), std::move(home));
}

std::shared_ptr<RemoteFs> RemoteFs::over(std::shared_ptr<sessions::ScpFallback> scp, std::string name,
                                         std::string home)
{
    return std::make_shared<RemoteFs>(Private{}, nullptr, std::move(scp), false, std::move(name), std::move(home));
}

std::shared_ptr<RemoteFs> RemoteFs::open(std::string name, const std::shared_ptr<sessions::SshConnection>& connection,
                                         const CancelToken& cancel)
{
    try {
        return over(connection->openSftp(), name);
    } catch (const CancelledError&) {
        throw;
    } catch (const sessions::SftpNotSpoken&) {
        // Never the fallback: its commands would meet the same text, and a fallback kept for
        // the client would stay when the host is clean again.
        cancel.throwIfCancelled();
        throw RemoteFileError(notSpoken(name));
    } catch (const std::exception&) {
        cancel.throwIfCancelled();
        if (!connection->isConnected())
            throw;
        // A start that ran out of time is a host that took the subsystem and never answered,
        // not one without SFTP: the fallback's commands would meet the same wait.
        if (connection->filesBroken())
            throw RemoteFileError(notStarted(name));
    }
    std::string home = "/";
    try {
        home = homeFromPwd(connection->run("pwd", 10, cancel));
    } catch (const std::exception&) {
        cancel.throwIfCancelled();
    }
    auto fallback = over(connection->openScpFallback(), std::move(name), std::move(home));
    fallback->m_scpConnection = connection;
    return fallback;
}

std::string RemoteFs::homeFromPwd(const sessions::ExecResult& result)
{
    const std::string text = platform::Text::trimWhitespaceAndNewlines(result.stdOut);
    if (!result.timedOut && result.exitCode == 0 && !text.empty() && text.front() == '/')
        return text;
    return "/";
}

std::shared_ptr<sessions::SshConnection> RemoteFs::connection() const
{
    if (m_scp)
        return m_scpConnection.lock();
    if (const auto client = std::dynamic_pointer_cast<sessions::SftpClient>(m_sftp))
        return client->connection();
    return nullptr;
}

bool RemoteFs::isThisComputer() const
{
    if (m_isLocal)
        return true;
    const auto reached = connection();
    const auto key = reached ? reached->acceptedHostKey() : std::nullopt;
    return key && ThisComputer::holdsHostKey(key->keyBytes);
}

bool RemoteFs::sameSystem(const RemoteFs& other) const
{
    if (this == &other || (m_isLocal && other.m_isLocal))
        return true;
    if (m_sftp && m_sftp == other.m_sftp)
        return true;
    const auto mine = connection();
    const auto theirs = other.connection();
    if (mine && theirs) {
        if (mine == theirs)
            return true;
        const auto key = mine->acceptedHostKey();
        const auto otherKey = theirs->acceptedHostKey();
        if (key && otherKey && !key->keyBytes.empty() && key->keyBytes == otherKey->keyBytes)
            return true;
    }
    return isThisComputer() && other.isThisComputer();
}

void RemoteFs::requireManage() const
{
    if (m_scp)
        throw RemoteFileError(fallbackRefusal);
}

sessions::SftpClient* RemoteFs::client() const
{
    return dynamic_cast<sessions::SftpClient*>(m_sftp.get());
}

std::vector<RemoteFileEntry> RemoteFs::list(const std::string& path, const CancelToken& cancel) const
{
    if (const auto sftp = client())
        return sftp->list(path, cancel);
    if (m_sftp)
        return m_sftp->list(path);
    if (m_scp)
        return m_scp->list(path, cancel);
    return listLocal(path);
}

std::optional<RemoteFileEntry> RemoteFs::stat(const std::string& path, const CancelToken& cancel) const
{
    if (const auto sftp = client())
        return sftp->stat(path, true, cancel);
    if (m_sftp)
        return m_sftp->stat(path, true);
    if (m_scp)
        return std::nullopt;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return localEntry(path);
}

std::optional<std::string> RemoteFs::realPath(const std::string& path) const
{
    if (m_sftp)
        return m_sftp->realPath(path);
    if (m_scp)
        return std::nullopt;
    std::error_code error;
    const auto resolved = std::filesystem::canonical(path, error);
    return error ? std::nullopt : std::optional(resolved.string());
}

bool RemoteFs::exists(const std::string& path, const CancelToken& cancel) const
{
    if (const auto sftp = client())
        return sftp->exists(path, cancel);
    if (m_sftp)
        return m_sftp->exists(path);
    if (m_scp)
        return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::shared_ptr<ByteSource> RemoteFs::openRead(const std::string& path, const CancelToken& cancel,
                                               std::optional<int64_t> expectedSize) const
{
    if (m_sftp)
        return m_sftp->openRead(path, 0, cancel, expectedSize);
    if (m_scp) {
        // A private folder of this user, and a file only this user can read, made before the
        // download so nobody can put a file or a link in its place.
        const std::string staging =
            (platform::Paths::privateTemp() / ("ostrel-stage-" + uppercaseUuid())).string();
        const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            throw RemoteFileError("Cannot create '" + staging + "'.");
        ::close(fd);
        try {
            m_scp->downloadToFile(path, staging, {}, cancel);
            auto inner = std::make_unique<FileByteSource>(staging, 0);
            return std::make_shared<StagedFileSource>(std::move(inner), staging);
        } catch (...) {
            ::unlink(staging.c_str());
            throw;
        }
    }
    if (m_isLocal)
        return std::make_shared<FileByteSource>(path, 0);
    throw RemoteFileError("Nothing to read from.");
}

void RemoteFs::write(const std::string& path, ByteSource& source, std::optional<int64_t> length,
                     const ProgressCallback& progress, const CancelToken& cancel, std::optional<int64_t> sourceMode) const
{
    if (m_scp) {
        if (!length)
            throw RemoteFileError("A copy to a server without SFTP needs the file's size first.");
        m_scp->upload(source, *length, path, progress, cancel);
        return;
    }
    // Both sinks write a new file beside the target and put it in place only once it is whole.
    std::shared_ptr<ByteSink> sink;
    if (m_sftp)
        sink = m_sftp->openWrite(path, 0, length, cancel);
    else if (m_isLocal)
        sink = std::make_shared<sessions::ReplacingFileSink>(
            path, length, sourceMode ? std::optional<uint32_t>(uint32_t(*sourceMode & 0777)) : std::nullopt);
    else
        throw RemoteFileError("Nothing to write to.");
    sessions::writeWhole(*sink, [&] { TransferPump::copy(source, *sink, progress, 0, cancel); });
}

void RemoteFs::createDirectory(const std::string& path, const CancelToken& cancel,
                               std::optional<int64_t> sourceMode) const
{
    requireManage();
    if (const auto sftp = client())
        return sftp->createDirectory(path, 0777, cancel);
    if (m_sftp)
        return m_sftp->createDirectory(path);
    localStep([&] {
        if (!sourceMode) {
            fs::create_directories(path);
            return;
        }
        // Its parents as usual; the folder itself with the source's bits, narrowed by the umask.
        if (const auto parent = fs::path(path).parent_path(); !parent.empty())
            fs::create_directories(parent);
        if (::mkdir(path.c_str(), mode_t(*sourceMode & 0777)) != 0 && errno != EEXIST)
            throwSystem(errno);
    });
}

void RemoteFs::rename(const std::string& oldPath, const std::string& newPath) const
{
    requireManage();
    if (m_sftp)
        return m_sftp->rename(oldPath, newPath);
    // One step that never replaces what stands at the new path.
    if (::renameat2(AT_FDCWD, oldPath.c_str(), AT_FDCWD, newPath.c_str(), RENAME_NOREPLACE) != 0)
        throwSystem(errno);
}

void RemoteFs::remove(const RemoteFileEntry& entry, const CancelToken& cancel) const
{
    requireManage();
    if (m_sftp) {
        if (entry.isDirectory && !entry.isLink)
            return m_sftp->deleteDirectory(entry.fullPath, true, cancel);
        return m_sftp->deleteFile(entry.fullPath);
    }
    // remove_all removes a link itself, never what it points at.
    localStep([&] {
        if (fs::remove_all(entry.fullPath) == 0)
            throwSystem(ENOENT);
    });
}

void RemoteFs::chmod(const std::string& path, int64_t mode) const
{
    requireManage();
    if (m_sftp)
        return m_sftp->chmod(path, mode);
    if (::chmod(path.c_str(), mode_t(mode & 07777)) != 0)
        throwSystem(errno);
}

std::string RemoteFs::readText(const std::string& path) const
{
    if (m_scp)
        throw RemoteFileError("Editing needs SFTP, which this server doesn't have.");
    if (m_sftp)
        return m_sftp->readAllText(path, editLimit);
    // Size and kind first, so a huge file, a device or a pipe is never read in.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throwSystem(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throwSystem(errno);
    if (S_ISDIR(st.st_mode))
        throwSystem(EISDIR);
    if (!S_ISREG(st.st_mode))
        throw RemoteFileError("That file isn't text Ostrel can show (it is not a regular file).");
    if (st.st_size > editLimit)
        throw RemoteFileError("That file is over 2 MB.");
    std::string bytes;
    bytes.resize(size_t(editLimit) + 1);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwSystem(errno);
        }
        if (n == 0)
            break;
        done += size_t(n);
    }
    if (done > size_t(editLimit))
        throw RemoteFileError("That file is over 2 MB.");
    bytes.resize(done);
    if (!platform::Text::isValidUtf8(bytes))
        throw RemoteFileError("That file isn't text Ostrel can show (it is not UTF-8).");
    return bytes;
}

void RemoteFs::writeText(const std::string& path, const std::string& text) const
{
    requireManage();
    if (m_sftp)
        return m_sftp->writeAllText(path, text);
    // Through a link the file it points to is saved; it keeps its own mode and owner.
    sessions::ReplacingFileSink sink(path, int64_t(text.size()));
    sessions::writeWhole(sink, [&] { sink.write(asBytes(text)); });
}

void RemoteFs::close() const noexcept
{
    if (m_sftp)
        m_sftp->close();
}

std::string RemoteFs::combine(const std::string& folder, const std::string& name) const
{
    return FilePaths::combine(folder, name);
}

std::optional<std::string> RemoteFs::parent(const std::string& path) const
{
    return FilePaths::parent(path);
}

std::vector<RemoteFileEntry> RemoteFs::listLocal(const std::string& path)
{
    DIR* dir = ::opendir(path.c_str());
    if (!dir)
        throwSystem(errno);
    std::vector<std::string> names;
    errno = 0;
    while (dirent* item = ::readdir(dir)) {
        const std::string name = item->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    std::vector<RemoteFileEntry> entries;
    entries.reserve(names.size());
    for (const auto& name : names)
        entries.push_back(localEntry(FilePaths::combine(path, name)));
    return entries;
}

RemoteFileEntry RemoteFs::localEntry(const std::string& path)
{
    RemoteFileEntry entry;
    const size_t slash = path.find_last_of('/');
    entry.name = slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
    entry.fullPath = path;
    struct stat target {};
    entry.isDirectory = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0)
        return entry;
    entry.isLink = S_ISLNK(own.st_mode);
    entry.size = entry.isDirectory ? 0 : int64_t(own.st_size);
    entry.modified = sessions::FileTime(std::chrono::duration<double>(double(own.st_mtim.tv_sec)
                                                                      + double(own.st_mtim.tv_nsec) / 1e9));
    entry.permissions = int64_t(own.st_mode & 07777);
    entry.owner = accountName(own.st_uid);
    entry.group = groupName(own.st_gid);
    if (entry.isLink) {
        std::string buffer(4096, '\0');
        const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n >= 0) {
            buffer.resize(size_t(n));
            entry.linkTarget = buffer;
        }
    }
    return entry;
}

StagedFileSource::StagedFileSource(std::unique_ptr<FileByteSource> inner, std::string path)
    : m_inner(std::move(inner)), m_path(std::move(path))
{
}

StagedFileSource::~StagedFileSource()
{
    ::unlink(m_path.c_str());
}

void StagedFileSource::close() noexcept
{
    m_inner->close();
    ::unlink(m_path.c_str());
}

} // namespace ostrel::core
