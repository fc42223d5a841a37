// Fakes that the board runner's and the station core's tests share: a per-thread clock and a
// board behind a port object that answers from a script.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "download/Clock.h"
#include "download/Download.h"
#include "serial/SerialPort.h"

namespace tamberlow::station::fakes {

// Fake time of the thread that asks: each board's thread runs on a timeline of its own,
// and sleeps only move that timeline on, so a reset costs nothing here.
class ThreadClock final : public Clock {
public:
    std::int64_t NowMs() override { return s_now; }
    void SleepUntilMs(std::int64_t mark) override { s_now = std::max(s_now, mark); }

private:
    static inline thread_local std::int64_t s_now = 1'000'000;
};

// Hold: the reply waits until Release() (then the block is accepted) or an interrupt.
enum class Answer { Accept, Reject, Silent, HangUp, Hold };

// A board behind a port object. Its answers come from a script (acceptance once the script
// runs out); a silent board blocks the reading thread until the port is interrupted, as a
// real port does for the length of its time-out. It keeps the bytes written to it and the
// control-line changes.
class FakePort final : public SerialPort {
public:
    explicit FakePort(std::deque<Answer> script = {}) : m_script(std::move(script)) {}

    const std::string& Device() const override { return m_device; }
    bool IsOpen() const override { return !m_closed; }
    bool SetReadTimeouts(std::uint32_t ms) override {
        m_timeouts = ms;
        return true;
    }
    bool SetControlLine(ModemLine line, bool on) override {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::string(line == ModemLine::Rts ? "RTS" : "DTR") +
                          (on ? " on" : " off"));
        return true;
    }
    PortTransfer Read(std::span<std::uint8_t> buffer) override {
        if (m_timeouts != kReplyTimeoutMs) {
            return {!Interrupted(), 0};  // nothing stray to drain
        }
        const Answer answer = m_script.empty() ? Answer::Accept : m_script.front();
        if (!m_script.empty()) {
            m_script.pop_front();
        }
        switch (answer) {
            case Answer::Accept:
            case Answer::Reject:
                buffer[0] = answer == Answer::Accept ? kReplyAccepted : 0x00;
                return {!Interrupted(), Interrupted() ? 0u : 1u};
            case Answer::HangUp:
                return {false, 0};
            case Answer::Silent: {
                std::unique_lock lock(m_mutex);
                m_waiting = true;
                m_wake.wait(lock, [this] { return m_interrupted; });
                return {false, 0};
            }
            case Answer::Hold: {
                std::unique_lock lock(m_mutex);
                m_waiting = true;
                m_wake.wait(lock, [this] { return m_interrupted || m_released; });
                m_waiting = false;
                m_released = false;
                if (m_interrupted) {
                    return {false, 0};
                }
                buffer[0] = kReplyAccepted;
                return {true, 1};
            }
        }
        return {false, 0};
    }
    PortTransfer Write(std::span<const std::uint8_t> data) override {
        if (Interrupted()) {
            return {false, 0};
        }
        std::lock_guard lock(m_mutex);
        m_written.insert(m_written.end(), data.begin(), data.end());
        return {true, data.size()};
    }
    void Interrupt() override {
        std::lock_guard lock(m_mutex);
        m_interrupted = true;
        m_wake.notify_all();
    }
    void Close() override { m_closed = true; }
    // A held reply comes.
    void Release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_wake.notify_all();
    }

    bool Interrupted() {
        std::lock_guard lock(m_mutex);
        return m_interrupted;
    }
    bool Waiting() {
        std::lock_guard lock(m_mutex);
        return m_waiting;
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::string m_device = "/dev/fake";
    std::deque<Answer> m_script;
    std::uint32_t m_timeouts = 2000;
    std::atomic<bool> m_closed{false};
    bool m_interrupted = false;
    bool m_waiting = false;
    bool m_released = false;
    std::vector<std::string> m_lines;
    std::vector<std::uint8_t> m_written;
};

}  // namespace tamberlow::station::fakes
