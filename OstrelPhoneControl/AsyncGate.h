#pragma once
// A mutex that hands itself to its waiters first come, first served: the send gate of one
// paired phone, held from taking a frame's counter until its row is stored, so the rows of a
// pair reach the relay in counter order.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ostrel::phonecontrol {

class AsyncGate {
public:
    // Blocks until the caller holds the gate.
    void acquire();
    // Passes the gate to the longest waiter, or frees it.
    void release();

private:
    // Guards the two tickets: callers are served in the order they drew theirs.
    std::mutex m_lock;
    std::condition_variable m_turn;
    uint64_t m_nextTicket = 0;
    uint64_t m_serving = 0;
};

// Holds a gate for a scope.
class GateHold {
public:
    explicit GateHold(AsyncGate& gate) : m_gate(gate) { m_gate.acquire(); }
    ~GateHold() { m_gate.release(); }
    GateHold(const GateHold&) = delete;
    GateHold& operator=(const GateHold&) = delete;

private:
    AsyncGate& m_gate;
};

} // namespace ostrel::phonecontrol
