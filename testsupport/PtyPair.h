#pragma once
// A pseudo-terminal pair standing in for a serial line: the code under test opens slavePath()
// as its device, and the test talks to the other end through the master.

#include <chrono>
#include <string>

namespace ostrel::testsupport {

class PtyPair {
public:
    PtyPair();                      // raw mode on the slave side, master non-blocking
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    int master() const { return m_master; }
    const std::string& slavePath() const { return m_slavePath; }
    // Closes the slave descriptor the fixture holds (the device then has no opener but the
    // code under test).
    void closeSlave();
    void closeMaster();
    bool write(const std::string& bytes);
    // Reads until `count` bytes came or the limit passed.
    std::string read(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_slavePath;
};

} // namespace ostrel::testsupport
