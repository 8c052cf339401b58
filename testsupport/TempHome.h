#pragma once
// A fresh home for a test: HOME and the XDG folders point into a new temporary folder, which
// is removed (with everything in it) when the TempHome goes. The test main gives every test
// one of these before it starts, so no test sees the person's real files or another test's.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace ostrel::testsupport {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& root() const { return m_root; }
    std::filesystem::path home() const { return m_root / "home"; }

private:
    std::filesystem::path m_root;
    std::map<std::string, std::optional<std::string>> m_saved;
};

// A new empty folder under the system temporary folder, removed on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "ostrel-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// A new name straight in /tmp, for what a test must make there (a path a loopback server's
// account reaches as the same path): "/tmp/STEM-RUN-RANDOM", RUN naming the suite's run, so
// that scripts/run-tests finds any of these a test leaves (and nothing another run made);
// "solo" outside a run. Nothing is made.
std::string sharedTempPath(const std::string& stem);

} // namespace ostrel::testsupport
