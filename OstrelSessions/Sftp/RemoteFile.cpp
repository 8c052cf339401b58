#include "OstrelSessions/Sftp/RemoteFile.h"

#include "OstrelPlatform/Text.h"

namespace ostrel::sessions {

RemoteFileEntry::RemoteFileEntry(std::string name, std::string fullPath, bool isDirectory, bool isLink,
                                 int64_t size, FileTime modified, int64_t permissions, std::string owner,
                                 std::string group, std::optional<std::string> linkTarget)
    : name(std::move(name)), fullPath(std::move(fullPath)), isDirectory(isDirectory), isLink(isLink),
      size(size), modified(modified), permissions(permissions), owner(std::move(owner)),
      group(std::move(group)), linkTarget(std::move(linkTarget))
{
}

std::string RemoteFileEntry::permissionString() const
{
    return UnixPermissions::format(permissions);
}

namespace {
constexpr char letters[3] = {'r', 'w', 'x'};
// The special bit that sits on each triple's execute place, with its letter.
struct Special {
    int place;
    int64_t bit;
    char letter;
};
constexpr Special specials[3] = {{2, 04000, 's'}, {5, 02000, 's'}, {8, 01000, 't'}};
} // namespace

std::string UnixPermissions::format(int64_t mode)
{
    std::string text(9, '-');
    for (int i = 0; i < 9; ++i)
        if (mode & (int64_t(1) << (8 - i)))
            text[i] = letters[i % 3];
    for (const auto& s : specials) {
        if (!(mode & s.bit))
            continue;
        text[s.place] = text[s.place] == 'x' ? s.letter : char(s.letter - 'a' + 'A');
    }
    return text;
}

std::optional<int64_t> UnixPermissions::parse(std::string_view text)
{
    // Nine user-perceived characters; anything but ASCII letters fails below anyway, so
    // byte length nine is required too.
    if (platform::Text::graphemeCount(text) != 9 || text.size() != 9)
        return std::nullopt;
    int64_t mode = 0;
    for (int i = 0; i < 9; ++i) {
        const char c = text[i];
        const int64_t bit = int64_t(1) << (8 - i);
        if (c == letters[i % 3]) {
            mode |= bit;
            continue;
        }
        if (i % 3 == 2) {
            const int64_t special = specials[i / 3].bit;
            if (c == 's' || c == 't') {
                mode |= bit | special;
                continue;
            }
            if (c == 'S' || c == 'T') {
                mode |= special;
                continue;
            }
        }
        if (c != '-')
            return std::nullopt;
    }
    return mode;
}

} // namespace ostrel::sessions
