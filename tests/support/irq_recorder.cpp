#include "support/irq_recorder.h"

#include <atomic>

#include "platform/time.h"

namespace testing_support {

namespace {
std::atomic<IrqRecorder*> g_active{nullptr};
}  // namespace

IrqRecorder::IrqRecorder() : previous_(g_active.exchange(this)) {}

IrqRecorder::~IrqRecorder() { g_active.store(previous_); }

void IrqRecorder::line3(int32_t level) { any_line(3, level); }

void IrqRecorder::any_line(uint32_t line, int32_t level) {
    if (IrqRecorder* r = g_active.load()) r->record(line, level);
}

void IrqRecorder::record(uint32_t line, int32_t level) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(Event{line, level, platform::monotonic_ns()});
    }
    changed_.notify_all();
}

std::vector<IrqRecorder::Event> IrqRecorder::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

namespace {

size_t count_raises(const std::vector<IrqRecorder::Event>& events, uint32_t line) {
    size_t n = 0;
    for (const IrqRecorder::Event& e : events) n += (e.line == line && e.level != 0);
    return n;
}

std::vector<uint64_t> edges_of(const std::vector<IrqRecorder::Event>& events, uint32_t line) {
    std::vector<uint64_t> edges;
    int32_t last = 0;
    for (const IrqRecorder::Event& e : events) {
        if (e.line != line) continue;
        if (e.level != 0 && last == 0) edges.push_back(e.time_ns);
        last = e.level;
    }
    return edges;
}

}  // namespace

size_t IrqRecorder::raises(uint32_t line) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_raises(events_, line);
}

size_t IrqRecorder::calls(uint32_t line) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const Event& e : events_) n += (e.line == line);
    return n;
}

int32_t IrqRecorder::level(uint32_t line) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
        if (it->line == line) return it->level;
    return 0;
}

std::vector<uint64_t> IrqRecorder::rising_edges(uint32_t line) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return edges_of(events_, line);
}

bool IrqRecorder::wait_for_raises(uint32_t line, size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_raises(events_, line) >= n; });
}

bool IrqRecorder::wait_for_rising_edges(uint32_t line, size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return edges_of(events_, line).size() >= n; });
}

void IrqRecorder::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}

}  // namespace testing_support
