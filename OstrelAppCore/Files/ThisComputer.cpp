#include "OstrelAppCore/Files/ThisComputer.h"

#include "OstrelPlatform/Crypto.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace ostrel::core::ThisComputer {

namespace {

constexpr const char* SystemFolder = "/etc/ssh";
constexpr std::streamsize LargestKeyFile = 64 * 1024;

std::mutex testFilesLock;   // guards testFiles
std::optional<std::vector<std::string>> testFiles;

std::vector<std::string> hostKeyFiles()
{
    {
        std::lock_guard lock(testFilesLock);
        if (testFiles)
            return *testFiles;
    }
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(SystemFolder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("ssh_host_") && name.ends_with("_key.pub"))
            files.push_back(entry.path().string());
    }
    return files;
}

// The key blob of each "type base64 [comment]" line.
std::vector<Bytes> blobsIn(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string text(size_t(LargestKeyFile), '\0');
    in.read(text.data(), LargestKeyFile);
    text.resize(size_t(in.gcount()));
    std::vector<Bytes> blobs;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string type;
        std::string encoded;
        if (fields >> type >> encoded)
            if (auto blob = platform::Crypto::fromBase64Strict(encoded); blob && !blob->empty())
                blobs.push_back(std::move(*blob));
    }
    return blobs;
}

} // namespace

bool holdsHostKey(const Bytes& keyBlob)
{
    if (keyBlob.empty())
        return false;
    for (const auto& path : hostKeyFiles())
        for (const auto& blob : blobsIn(path))
            if (blob == keyBlob)
                return true;
    return false;
}

void setHostKeyFilesForTests(std::optional<std::vector<std::string>> paths)
{
    std::lock_guard lock(testFilesLock);
    testFiles = std::move(paths);
}

} // namespace ostrel::core::ThisComputer
