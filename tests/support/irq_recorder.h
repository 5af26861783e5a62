// Records the interrupt levels a device model drives, with the time of each
// change, so tests can wait for interrupts raised on another thread and check
// their cadence.
//
// One recorder is active at a time (the latest constructed); the static
// callbacks hand their calls to it, so they fit a device's plain function
// pointer slot:
//
//   IrqRecorder irqs;
//   config.irq = IrqRecorder::line3;       // the device calls it with a level
//   ASSERT_TRUE(irqs.wait_for_raises(3, 1, std::chrono::seconds(2)));
//   EXPECT_EQ(irqs.raises(3), 1u);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace testing_support {

class IrqRecorder {
public:
    struct Event {
        uint32_t line;
        int32_t level;      // the level passed (non-zero = raised)
        uint64_t time_ns;   // monotonic
    };

    IrqRecorder();
    ~IrqRecorder();
    IrqRecorder(const IrqRecorder&) = delete;
    IrqRecorder& operator=(const IrqRecorder&) = delete;

    // Callbacks for device slots that take a level only (the line is fixed).
    static void line3(int32_t level);
    // Same shape as kernel_raise_irq.
    static void any_line(uint32_t line, int32_t level);

    void record(uint32_t line, int32_t level);

    // Changes seen so far (a copy).
    std::vector<Event> events() const;
    // Calls with a non-zero level on a line.
    size_t raises(uint32_t line) const;
    // Calls on a line, any level.
    size_t calls(uint32_t line) const;
    // The last level passed on a line (0 when none).
    int32_t level(uint32_t line) const;
    // Times (ns) of the raises on a line: only those that follow a lowered
    // level (or the first call), i.e. the rising edges.
    std::vector<uint64_t> rising_edges(uint32_t line) const;
    // Waits until at least n raises were seen on the line; false on time-out.
    bool wait_for_raises(uint32_t line, size_t n, std::chrono::milliseconds timeout) const;
    bool wait_for_rising_edges(uint32_t line, size_t n, std::chrono::milliseconds timeout) const;
    void clear();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
    IrqRecorder* previous_;
};

}  // namespace testing_support
