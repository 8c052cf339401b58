#pragma once
// Helpers of the key tests: files in a temporary folder, the command-line key tools that
// make real fixtures, and a reader of the OpenSSH private key container.

#include "OstrelPlatform/Bytes.h"

#include "testsupport/Command.h"
#include "testsupport/TempHome.h"

#include <filesystem>
#include <string>

namespace ostrel::sessions::test {

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& text);   // mode 0600

// Runs a command line that must succeed; fails the test with its output otherwise.
std::string mustRun(const std::string& commandLine);

// The base64 body between the boundary lines of a PEM-armoured text.
Bytes pemBody(const std::string& text);

// The parts of an "openssh-key-v1" container.
struct OpenSshContainer {
    std::string cipher;
    std::string kdf;
    Bytes kdfOptions;
    uint32_t keyCount = 0;
    Bytes publicKey;
    Bytes privateSection;
};
OpenSshContainer parseOpenSsh(const Bytes& body);

// "type base64" of an OpenSSH public key line, without its comment.
std::string publicKeyWithoutComment(const std::string& line);

} // namespace ostrel::sessions::test
