#include "OstrelPlatform/VerifiedDownload.h"

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Files.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::platform {

struct VerifiedDownload::Hash {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    Hash() { EVP_DigestInit_ex(context, EVP_sha256(), nullptr); }
    ~Hash() { EVP_MD_CTX_free(context); }
};

namespace {

bool isHexDigest(std::string_view text)
{
    return text.size() == 64 && Crypto::fromHex(text).has_value();
}

void writeAll(int fd, ByteView bytes, const std::string& name)
{
    if (!Files::writeAll(fd, bytes))
        throw DownloadCheckError("The download of " + name + " could not be saved: the disk may be full.");
}

} // namespace

VerifiedDownload::VerifiedDownload(DownloadPin pin, std::filesystem::path file, std::string name)
    : m_pin(std::move(pin)), m_file(std::move(file)), m_name(std::move(name))
{
    if (m_pin.url.rfind("https://", 0) != 0)
        throw DownloadCheckError("The download address of " + m_name + " is not a secure (https) address, so it was not used.");
    if (!isHexDigest(m_pin.sha256) || m_pin.size <= 0)
        throw DownloadCheckError("There is no checked copy of " + m_name + " to compare the download with.");
    m_fd = ::open(m_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_fd < 0)
        throw DownloadCheckError("The download of " + m_name + " could not be saved.");
    m_hash = std::make_unique<Hash>();
}

VerifiedDownload::~VerifiedDownload()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void VerifiedDownload::append(ByteView bytes)
{
    if (m_received + static_cast<int64_t>(bytes.size()) > m_pin.size)
        throw DownloadCheckError("The download of " + m_name + " is larger than its checked copy, so it was not used.");
    EVP_DigestUpdate(m_hash->context, bytes.data(), bytes.size());
    writeAll(m_fd, bytes, m_name);
    m_received += static_cast<int64_t>(bytes.size());
}

void VerifiedDownload::finish()
{
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    EVP_DigestFinal_ex(m_hash->context, digest.data(), &length);
    digest.resize(length);
    const auto expected = Crypto::fromHex(m_pin.sha256);
    if (m_received != m_pin.size || !expected || !Crypto::constantTimeEqual(digest, *expected))
        throw DownloadCheckError("The download of " + m_name + " didn't match its checked copy, so it was not used.");
    if (::fsync(m_fd) != 0)
        throw DownloadCheckError("The download of " + m_name + " could not be saved: the disk may be full.");
}

namespace {

std::string withoutDotSlash(std::string_view path)
{
    while (path.rfind("./", 0) == 0)
        path.remove_prefix(2);
    return std::string(path);
}

// The path's components after removing "." parts; nullopt when a ".." would climb above the
// archive's top (depth counted from `baseDepth` folders down).
bool staysInside(std::string_view path, size_t baseDepth)
{
    long depth = static_cast<long>(baseDepth);
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (part == "..") {
            if (--depth < 0)
                return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return true;
}

bool hasDotDot(std::string_view path)
{
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (path.substr(start, end - start) == "..")
            return true;
        start = end + 1;
    }
    return false;
}

size_t folderDepth(std::string_view path)
{
    size_t depth = 0;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        if (slash == std::string_view::npos)
            return depth;
        if (slash > start && path.substr(start, slash - start) != ".")
            ++depth;
        start = slash + 1;
    }
}

// Why the member makes the archive unsafe, or empty when it is fine.
std::string unsafeReason(archive_entry* entry)
{
    const char* rawPath = archive_entry_pathname(entry);
    const std::string path = rawPath ? rawPath : "";
    if (path.empty() || path.front() == '/' || hasDotDot(path))
        return "it holds a file outside its own folder";
    if (archive_entry_mode(entry) & (S_ISUID | S_ISGID))
        return "it holds a file that would run with other rights";
    if (const char* target = archive_entry_hardlink(entry)) {
        const std::string link = target;
        if (link.empty() || link.front() == '/' || hasDotDot(link))
            return "it holds a link leading outside its own folder";
    }
    if (archive_entry_filetype(entry) == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        const std::string link = target ? target : "";
        if (link.empty() || link.front() == '/' || !staysInside(link, folderDepth(path)))
            return "it holds a link leading outside its own folder";
    }
    return {};
}

struct ReadArchive {
    archive* handle = archive_read_new();
    ~ReadArchive() { archive_read_free(handle); }
};

} // namespace

void Archive::extractOne(const std::filesystem::path& archivePath, std::string_view member,
                         const std::filesystem::path& destination, const std::string& name)
{
    const std::string wanted = withoutDotSlash(member);
    bool made = false;      // only a file this call made is removed again
    auto refuse = [&](const std::string& why) -> DownloadCheckError {
        std::error_code ignored;
        if (made)
            std::filesystem::remove(destination, ignored);
        return DownloadCheckError("The download of " + name + " was not used: " + why + ".");
    };

    ReadArchive reader;
    archive_read_support_filter_gzip(reader.handle);
    archive_read_support_filter_xz(reader.handle);
    archive_read_support_format_tar(reader.handle);
    archive_read_support_format_gnutar(reader.handle);
    if (archive_read_open_filename(reader.handle, archivePath.c_str(), 65536) != ARCHIVE_OK)
        throw refuse("it is not an archive Ostrel can read");

    bool found = false;
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.handle, &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
            throw refuse("it is damaged");
        if (const std::string why = unsafeReason(entry); !why.empty())
            throw refuse(why);
        const char* rawPath = archive_entry_pathname(entry);
        if (found || withoutDotSlash(rawPath ? rawPath : "") != wanted) {
            archive_read_data_skip(reader.handle);
            continue;
        }
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry))
            throw refuse("its program is not a plain file");
        const mode_t mode = (archive_entry_mode(entry) & 0111) ? 0755 : 0644;
        const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            throw refuse("it could not be saved");
        made = true;
        bool written = true;
        for (;;) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const int got = archive_read_data_block(reader.handle, &block, &size, &offset);
            if (got == ARCHIVE_EOF)
                break;
            if (got != ARCHIVE_OK) {
                written = false;
                break;
            }
            if (::lseek(fd, offset, SEEK_SET) < 0) {
                written = false;
                break;
            }
            try {
                writeAll(fd, ByteView(static_cast<const uint8_t*>(block), size), name);
            } catch (const DownloadCheckError&) {
                written = false;
                break;
            }
        }
        const bool synced = written && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
        ::close(fd);
        if (!synced)
            throw refuse("it is damaged");
        found = true;
    }
    if (!found)
        throw refuse("its program is missing from it");
}

} // namespace ostrel::platform
