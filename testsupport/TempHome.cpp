#include "testsupport/TempHome.h"

#include <charconv>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>

namespace ostrel::testsupport {

namespace {

std::filesystem::path makeTempFolder(const std::string& prefix)
{
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary folder");
    return pattern;
}

const char* const Variables[] = {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME",
                                 "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"};

} // namespace

TempHome::TempHome() : m_root(makeTempFolder("ostrel-home"))
{
    for (const char* name : Variables) {
        const char* value = std::getenv(name);
        m_saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    const auto folder = [this](const char* relative) {
        auto path = m_root / relative;
        std::filesystem::create_directories(path);
        ::chmod(path.c_str(), 0700);
        return path.string();
    };
    setenv("HOME", folder("home").c_str(), 1);
    setenv("XDG_DATA_HOME", folder("home/.local/share").c_str(), 1);
    setenv("XDG_STATE_HOME", folder("home/.local/state").c_str(), 1);
    setenv("XDG_CONFIG_HOME", folder("home/.config").c_str(), 1);
    setenv("XDG_CACHE_HOME", folder("home/.cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", folder("run").c_str(), 1);
}

TempHome::~TempHome()
{
    for (const auto& [name, value] : m_saved) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    std::error_code ignored;
    std::filesystem::remove_all(m_root, ignored);
}

std::string sharedTempPath(const std::string& stem)
{
    // scripts/run-tests names its run's folder "ostrel-suite.RUN" and hands it down.
    std::string run = "solo";
    if (const char* suite = std::getenv("OSTREL_SUITE_RUN"); suite && *suite) {
        const std::string folder = suite;
        run = folder.substr(folder.rfind('.') + 1);
    }
    std::random_device random;
    char hex[16];
    const auto end = std::to_chars(hex, hex + sizeof hex, random(), 16).ptr;
    return "/tmp/" + stem + "-" + run + "-" + std::string(hex, end);
}

TempDir::TempDir(const std::string& prefix) : m_path(makeTempFolder(prefix)) {}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

} // namespace ostrel::testsupport
