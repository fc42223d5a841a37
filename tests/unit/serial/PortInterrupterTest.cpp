// Ctrl-C's way to a port (PortInterrupter): it reaches the port attached now, is remembered
// for a port attached later, and never reaches a port once Detach() has returned, even when
// the interrupt runs on another thread (as a Windows console handler does) at that moment.
#include "serial/PortInterrupter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tamberlow {
namespace {

using namespace std::chrono_literals;

// A port that counts its interrupts. `hold` keeps an Interrupt() inside the port until it is
// cleared; `gone` stands for a port that was closed and freed: an Interrupt() that is inside
// it then is counted as a fault.
class CountingPort final : public SerialPort {
public:
    const std::string& Device() const override { return m_device; }
    bool IsOpen() const override { return true; }
    bool SetReadTimeouts(std::uint32_t) override { return true; }
    bool SetControlLine(ModemLine, bool) override { return true; }
    PortTransfer Read(std::span<std::uint8_t>) override { return {true, 0}; }
    PortTransfer Write(std::span<const std::uint8_t> data) override { return {true, data.size()}; }
    void Close() override {}
    void Interrupt() override {
        m_inside.store(true);
        while (m_hold.load()) {
            std::this_thread::yield();
        }
        for (int k = 0; k < 100; ++k) {  // a store and a write(), roughly
            if (m_gone.load()) {
                m_faults.fetch_add(1);
                break;
            }
        }
        m_interrupts.fetch_add(1);
        m_inside.store(false);
    }

    std::string m_device = "/dev/counting";
    std::atomic<bool> m_hold{false};
    std::atomic<bool> m_inside{false};
    std::atomic<bool> m_gone{false};
    std::atomic<int> m_interrupts{0};
    std::atomic<int> m_faults{0};
};

TEST(PortInterrupterTest, ReachesTheAttachedPortAndOneAttachedLater) {
    PortInterrupter interrupter;
    CountingPort first;
    interrupter.Interrupt();  // nothing attached: remembered
    EXPECT_TRUE(interrupter.Interrupted());
    EXPECT_TRUE(interrupter.Flag().load());
    interrupter.Attach(first);
    EXPECT_EQ(first.m_interrupts.load(), 1);
    interrupter.Interrupt();
    EXPECT_EQ(first.m_interrupts.load(), 2);
    interrupter.Detach();
    interrupter.Interrupt();
    EXPECT_EQ(first.m_interrupts.load(), 2);  // detached: never reached again

    interrupter.Reset();
    EXPECT_FALSE(interrupter.Interrupted());
    CountingPort second;
    interrupter.Attach(second);
    EXPECT_EQ(second.m_interrupts.load(), 0);
    interrupter.Detach();
}

// The handler's thread is inside the port's Interrupt() when the download closes the port:
// Detach() waits for it to leave before the port may go.
TEST(PortInterrupterTest, DetachWaitsForAnInterruptStillInsideThePort) {
    PortInterrupter interrupter;
    CountingPort port;
    interrupter.Attach(port);
    port.m_hold.store(true);
    std::thread handler([&] { interrupter.Interrupt(); });
    while (!port.m_inside.load()) {
        std::this_thread::yield();
    }
    std::atomic<bool> detached{false};
    std::thread closer([&] {
        interrupter.Detach();
        detached.store(true);
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(detached.load()) << "Detach() returned while the interrupt was in the port";
    port.m_hold.store(false);
    closer.join();
    handler.join();
    EXPECT_TRUE(detached.load());
    EXPECT_FALSE(port.m_inside.load());
    EXPECT_EQ(port.m_interrupts.load(), 1);
}

// Interrupts from another thread without pause while ports are attached, detached and
// "freed" one after another: none reaches a port after its Detach().
TEST(PortInterrupterTest, NoInterruptReachesAPortAfterDetach) {
    PortInterrupter interrupter;
    std::atomic<bool> stop{false};
    std::thread handler([&] {
        while (!stop.load()) {
            interrupter.Interrupt();
        }
    });
    while (!interrupter.Interrupted()) {
        std::this_thread::yield();
    }
    int reached = 0;
    int faults = 0;
    for (int round = 0; round < 2000; ++round) {
        CountingPort port;
        interrupter.Attach(port);
        std::this_thread::yield();
        interrupter.Detach();
        port.m_gone.store(true);
        reached += port.m_interrupts.load() > 0 ? 1 : 0;
        faults += port.m_faults.load();
        std::this_thread::yield();
    }
    stop.store(true);
    handler.join();
    EXPECT_EQ(faults, 0);
    EXPECT_EQ(reached, 2000);  // each was interrupted at least once: at Attach(), if not sooner
}

}  // namespace
}  // namespace tamberlow
