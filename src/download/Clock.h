// Clock: the engine's only source of time.
//
// Milliseconds on a monotonic scale with an arbitrary origin. The engine never spins on
// the clock: it asks to sleep until each mark. Tests inject a fake whose sleeps only move
// the fake time forward; the programs use SteadyClock.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace tamberlow {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::int64_t NowMs() = 0;
    // Returns once NowMs() >= mark (at once when the mark has passed).
    virtual void SleepUntilMs(std::int64_t mark) = 0;
};

// The real clock: std::chrono::steady_clock, sleeping (never spinning) until each mark.
class SteadyClock final : public Clock {
public:
    std::int64_t NowMs() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void SleepUntilMs(std::int64_t mark) override {
        std::this_thread::sleep_until(
            std::chrono::steady_clock::time_point(std::chrono::milliseconds(mark)));
    }
};

}  // namespace tamberlow
