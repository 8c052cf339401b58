#include "KeyFixtures.h"

#include "OstrelPlatform/Crypto.h"
#include "OstrelSessions/Keys/PuttyKey.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace ostrel::sessions::test {

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read
                                           | std::filesystem::perms::owner_write);
}

std::string mustRun(const std::string& commandLine)
{
    const testsupport::CommandResult result = testsupport::runCommand(commandLine);
    EXPECT_EQ(result.exitCode, 0) << commandLine << "\n" << result.output;
    return result.output;
}

Bytes pemBody(const std::string& text)
{
    std::string joined;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && !line.starts_with("-----"))
            joined += line;
    return platform::Crypto::fromBase64(joined).value_or(Bytes{});
}

OpenSshContainer parseOpenSsh(const Bytes& body)
{
    OpenSshContainer out;
    static const std::string magic("openssh-key-v1\0", 15);
    if (body.size() < 15 || toString(ByteView(body).subspan(0, 15)) != magic) {
        ADD_FAILURE() << "not an openssh-key-v1 body";
        return out;
    }
    PuttyKey::Reader reader(ByteView(body).subspan(15));
    out.cipher = toString(reader.string().value_or(Bytes{}));
    out.kdf = toString(reader.string().value_or(Bytes{}));
    out.kdfOptions = reader.string().value_or(Bytes{});
    // The key count is a bare 32-bit number: read it as the length of an empty string.
    const size_t countAt = 15 + 4 + out.cipher.size() + 4 + out.kdf.size() + 4
        + out.kdfOptions.size();
    for (size_t i = 0; i < 4 && countAt + i < body.size(); ++i)
        out.keyCount = out.keyCount << 8 | body[countAt + i];
    PuttyKey::Reader rest(ByteView(body).subspan(std::min(countAt + 4, body.size())));
    out.publicKey = rest.string().value_or(Bytes{});
    out.privateSection = rest.string().value_or(Bytes{});
    return out;
}

std::string publicKeyWithoutComment(const std::string& line)
{
    const size_t first = line.find(' ');
    const size_t second = line.find_first_of(" \n", first + 1);
    return line.substr(0, second);
}

} // namespace ostrel::sessions::test
