// What the adapter watchers share: the kernel's event form, and the changes between two
// looks at the adapters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "serial/AdapterWatcher.h"
#include "serial/Uevent.h"

namespace tamberlow {
namespace {

using namespace std::string_literals;

TEST(UeventTest, ReadsTheKernelsMessage) {
    const std::string message =
        "add@/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.4/1-1.4:1.0/ttyUSB0/tty/ttyUSB0\0"
        "ACTION=add\0DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.4/1-1.4:1.0/"
        "ttyUSB0/tty/ttyUSB0\0SUBSYSTEM=tty\0MAJOR=188\0MINOR=0\0DEVNAME=ttyUSB0\0"
        "SEQNUM=4711\0"s;
    const std::optional<Uevent> event = ParseUevent(message);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->action, "add");
    EXPECT_EQ(event->devpath,
              "/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.4/1-1.4:1.0/ttyUSB0/tty/ttyUSB0");
    EXPECT_EQ(event->subsystem, "tty");
    EXPECT_EQ(event->devname, "ttyUSB0");
    EXPECT_TRUE(ConcernsSerialPorts(*event));
}

TEST(UeventTest, OnlyTtysAddedOrRemovedConcernTheWatcher) {
    struct Case {
        std::string message;
        bool parsed;
        bool concerns;
    };
    const Case cases[] = {
        {"remove@/devices/x/ttyUSB3/tty/ttyUSB3\0ACTION=remove\0SUBSYSTEM=tty\0"
         "DEVNAME=ttyUSB3\0"s,
         true, true},
        // The USB device and its interface come before the tty; bind and change say nothing
        // new about ports.
        {"add@/devices/x/1-1.4\0ACTION=add\0SUBSYSTEM=usb\0DEVNAME=bus/usb/001/007\0"s, true,
         false},
        {"bind@/devices/x/1-1.4:1.0\0ACTION=bind\0SUBSYSTEM=usb\0"s, true, false},
        {"change@/devices/x/tty/ttyUSB0\0ACTION=change\0SUBSYSTEM=tty\0"s, true, false},
        // A last field without its NUL still counts.
        {"add@/devices/x/tty/ttyUSB1\0SUBSYSTEM=tty"s, true, true},
        // Not the kernel's: udev's own form, text without a header, nothing.
        {"libudev\0\xfe\xed\xca\xfe"s, false, false},
        {"ACTION=add\0SUBSYSTEM=tty\0"s, false, false},
        {"@/devices/x\0"s, false, false},
        {"add@\0"s, false, false},
        {""s, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.substr(0, c.message.find('\0')));
        const std::optional<Uevent> event = ParseUevent(c.message);
        EXPECT_EQ(event.has_value(), c.parsed);
        EXPECT_EQ(event && ConcernsSerialPorts(*event), c.concerns);
    }
}

std::vector<std::string> Texts(const std::vector<AdapterEvent>& events) {
    std::vector<std::string> texts;
    for (const AdapterEvent& event : events) {
        texts.push_back(std::string(event.change == AdapterChange::Gone ? "gone " : "appeared ") +
                        event.adapter.location + " " + event.adapter.serial + " " +
                        event.adapter.device);
    }
    return texts;
}

TEST(AdapterChangesTest, GoneFirstThenAppearedAndKnownFollows) {
    std::vector<AdapterIdentity> known;
    EXPECT_THAT(
        Texts(AdapterChanges(known,
                             {{"1-1", "FTA", "/dev/ttyUSB0"}, {"1-2", "FTB", "/dev/ttyUSB1"}})),
        ::testing::ElementsAre("appeared 1-1 FTA /dev/ttyUSB0", "appeared 1-2 FTB /dev/ttyUSB1"));
    // Nothing changed: nothing to tell.
    EXPECT_TRUE(AdapterChanges(known, known).empty());
    // Another adapter at 1-1 (quicker than one look), and 1-2 pulled out.
    EXPECT_THAT(Texts(AdapterChanges(known, {{"1-1", "FTC", "/dev/ttyUSB0"}})),
                ::testing::ElementsAre("gone 1-1 FTA /dev/ttyUSB0", "gone 1-2 FTB /dev/ttyUSB1",
                                       "appeared 1-1 FTC /dev/ttyUSB0"));
    EXPECT_EQ(known.size(), 1u);
    EXPECT_TRUE(AdapterChanges(known, {}).size() == 1 && known.empty());
}

}  // namespace
}  // namespace tamberlow
