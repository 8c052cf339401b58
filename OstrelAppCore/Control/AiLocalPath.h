#pragma once
// A file of this computer that an AI tool named, judged by the one rule every such path meets
// (ai::SecretPaths::judgeLocal, every link resolved): the only road from an AI tool's file call
// to this computer's files, so a new tool cannot take a plain path. It is made only by judging,
// which refuses keys, credential stores, Ostrel's own folders and whatever is not a plain file,
// each with a sentence; a start-up place comes with what it does, for the question that must
// name it before anything is read or written. Reads and writes go to the resolved path, and
// only while the named path still leads there.

#include "OstrelSessions/Sftp/ByteStreams.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::core {

class AiLocalPath {
public:
    enum class Use : uint8_t { Read, Write };

    // `named` as the tool gave it, "~/" read as the home folder. Throws ControlError.
    static AiLocalPath judged(const std::string& named, Use use);

    const std::string& named() const { return m_named; }
    // The file itself: absolute, no link in it.
    const std::string& path() const { return m_path; }
    // How a question names it: the path, and where it leads when that is elsewhere.
    std::string shown() const;
    // What the place does, when it is a start-up place: the person is asked first.
    const std::optional<std::string>& startUp() const { return m_startUp; }
    bool exists() const { return m_exists; }
    // Its size when judged (a file to read).
    int64_t size() const { return m_size; }

    // Use::Read only.
    std::shared_ptr<sessions::ByteSource> openRead() const;
    // Use::Write only: the new content goes beside the file and replaces it once whole;
    // `sourceMode` as RemoteFs::write takes it.
    void write(sessions::ByteSource& source, std::optional<int64_t> length, const sessions::CancelToken& cancel,
               std::optional<int64_t> sourceMode) const;

private:
    AiLocalPath(std::string named, std::string path, Use use);
    // Throws when the named path leads elsewhere now than when it was judged.
    void stillTheSame() const;

    std::string m_named;
    std::string m_path;
    Use m_use;
    std::optional<std::string> m_startUp;
    bool m_exists = false;
    int64_t m_size = 0;
};

} // namespace ostrel::core
