// The Windows adapter library against a stand-in FTD2XX.dll (FakeFtd2xx.cpp), under Wine.
//
// The stand-in is built beside this test. Each test that needs it installed copies it into
// the system directory (the prefix's C:\windows\system32) and removes it afterwards, so the
// tests of this file must not run in parallel with each other (see CMakeLists.txt).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "serial/AdapterDetection.h"
#include "serial/AdapterLibrary_win32.h"
#include "serial/AdapterWatcher.h"
#include "serial/ComPort_win32.h"
#include "serial/PortName.h"

namespace tamberlow {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

// Gives the folder of the running test program without a closing backslash, so callers add their
// own: "C:\t\x.exe" gives "C:\t". It asks for the module's path, not the current directory, so the
// result doesn't depend on where the test is started.
std::wstring ExecutableDirectory() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring directory(path, length);
    return directory.substr(0, directory.find_last_of(L'\\'));
}

std::wstring SystemLibraryPath() {
    wchar_t directory[MAX_PATH];
    const UINT length = GetSystemDirectoryW(directory, MAX_PATH);
    return std::wstring(directory, length) + L"\\FTD2XX.dll";
}

// Installs one of the stand-ins built beside the test as the system's FTD2XX.dll.
class SystemLibrary {
public:
    // FALSE lets the copy overwrite an FTD2XX.dll already in the system directory. The outcome is
    // only stored, because a constructor can't use ASSERT_TRUE; each test asserts Installed()
    // itself before going on.
    explicit SystemLibrary(const wchar_t* builtName) {
        const std::wstring source = ExecutableDirectory() + L"\\" + builtName;
        m_installed = CopyFileW(source.c_str(), SystemLibraryPath().c_str(), FALSE) != FALSE;
    }
    // Windows refuses to delete a DLL that is still loaded. Declare this object before the
    // Ftd2xxAdapterLibrary: locals are destroyed in reverse order, so the library goes first. The
    // delete also runs when an ASSERT leaves the test early.
    ~SystemLibrary() { DeleteFileW(SystemLibraryPath().c_str()); }
    bool Installed() const { return m_installed; }

private:
    bool m_installed = false;
};

// The stand-in's script and call log, reached in the copy the library under test loaded.
struct FakeControl {
    using ScriptFn = void(WINAPI*)(ULONG, DWORD, ULONG, ULONG, LONG);
    using CallsFn = void(WINAPI*)(char*, size_t);

    // GetModuleHandleW only finds a module already loaded in this process and takes no reference
    // to it. So build this after the library under test has loaded the DLL, and use the pointers
    // only while it stays loaded. With no such module both stay null and Found() is false.
    FakeControl() {
        const HMODULE module = GetModuleHandleW(L"FTD2XX.dll");
        if (module != nullptr) {
            script = reinterpret_cast<ScriptFn>(
                reinterpret_cast<void*>(GetProcAddress(module, "FakeFtd2xxScript")));
            calls = reinterpret_cast<CallsFn>(
                reinterpret_cast<void*>(GetProcAddress(module, "FakeFtd2xxCalls")));
        }
    }
    bool Found() const { return script != nullptr && calls != nullptr; }
    // Call only when Found() is true. Reading doesn't empty the log, which goes on growing until
    // the next script() call; a log over 4095 characters would be cut off.
    std::string Calls() const {
        char buffer[4096];
        calls(buffer, sizeof buffer);
        return buffer;
    }

    // Takes the list status, device count, open status, COM number status and first COM number, in
    // that order. A call also clears the log, so what was logged before it doesn't show up in
    // Calls().
    ScriptFn script = nullptr;
    CallsFn calls = nullptr;
};

// Takes a library object that failed to load, for whatever reason, and checks that each operation
// reports this instead of reaching for an entry point.
void ExpectMissing(Ftd2xxAdapterLibrary& library) {
    EXPECT_FALSE(library.IsLoaded());
    EXPECT_FALSE(library.LoadError().empty());
    // Starts at a value no failure should leave behind, so the zero below proves that CountDevices
    // wrote its output although it failed.
    std::uint32_t count = 99;
    EXPECT_EQ(library.CountDevices(count), Ftd2xxAdapterLibrary::kLibraryMissing);
    EXPECT_EQ(count, 0u);
    AdapterHandle handle = nullptr;
    EXPECT_EQ(library.OpenDevice(0, handle), Ftd2xxAdapterLibrary::kLibraryMissing);
    EXPECT_TRUE(library.ListAdapters().empty());

    // The program runs on: start-up stays silent, a rescan shows the count message.
    const DetectionResult startup = DetectAdapterPort(library);
    EXPECT_TRUE(startup.messages.empty());
    EXPECT_FALSE(startup.comPort.has_value());
    const DetectionResult rescan = RescanAdapterPort(library);
    EXPECT_THAT(rescan.messages,
                ElementsAre(DetectionMessage::RescanCountFailed));
    EXPECT_FALSE(rescan.comPort.has_value());
    EXPECT_FALSE(rescan.confirmation.has_value());
}

TEST(Ftd2xxLibraryTest, WithoutTheLibraryEveryOperationFails) {
    // A DLL left in the system directory by an interrupted run would load and make this test fail.
    DeleteFileW(SystemLibraryPath().c_str());
    Ftd2xxAdapterLibrary library;
    ExpectMissing(library);
}

TEST(Ftd2xxLibraryTest, IgnoresACopyBesideTheProgram) {
    // The stand-in lies beside this executable (and in the current directory when ctest
    // runs it there), where the ordinary search would find it first.
    DeleteFileW(SystemLibraryPath().c_str());
    const std::wstring beside = ExecutableDirectory() + L"\\FTD2XX.dll";
    // Without a copy beside the program there would be nothing to ignore, and the test would pass
    // without proving anything.
    ASSERT_NE(GetFileAttributesW(beside.c_str()), INVALID_FILE_ATTRIBUTES);
    Ftd2xxAdapterLibrary library;
    ExpectMissing(library);
    // Stronger than a failed load: no module of that name is in the process at all.
    EXPECT_EQ(GetModuleHandleW(L"FTD2XX.dll"), nullptr);
}

TEST(Ftd2xxLibraryTest, ALibraryWithoutAllFourOrdinalsCountsAsMissing) {
    SystemLibrary installed(L"Ftd2xxWithout80.dll");
    ASSERT_TRUE(installed.Installed());
    Ftd2xxAdapterLibrary library;
    ExpectMissing(library);
    // The word sets this failure apart from a DLL that isn't found, which the other checks can't
    // do.
    EXPECT_NE(library.LoadError().find("ordinals"), std::string::npos) << library.LoadError();
}

TEST(Ftd2xxLibraryTest, RescanCallsTheOrdinalsWithTheirArguments) {
    SystemLibrary installed(L"FTD2XX.dll");
    ASSERT_TRUE(installed.Installed());
    Ftd2xxAdapterLibrary library;
    ASSERT_TRUE(library.IsLoaded()) << library.LoadError();
    FakeControl fake;
    ASSERT_TRUE(fake.Found());
    // Two devices, at COM7 and COM8: the expected 7, and a log without "open 1", show that a
    // rescan stops at the first.
    fake.script(0, 2, 0, 0, 7);

    const DetectionResult rescan = RescanAdapterPort(library);

    EXPECT_TRUE(rescan.messages.empty());
    EXPECT_EQ(rescan.comPort, 7u);
    EXPECT_EQ(rescan.confirmation, DetectionMessage::Confirmed);
    // The port is expected in this global as well as in the returned result.
    EXPECT_EQ(g_nDetectedComPort, 7);
    // Count only (flags 0x80000000, no buffer, count zeroed first), then device 0 alone,
    // with the handle that open gave to the query and the close.
    EXPECT_EQ(fake.Calls(),
              "list count-in 0 buffer null flags 80000000\n"
              "open 0\n"
              "com-port device 0\n"
              "close device 0\n");
}

struct StatusCase {
    // Also becomes the end of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    ULONG listStatus, openStatus, comPortStatus;
    LONG firstComPort;
    std::vector<DetectionMessage> messages;  // of the rescan
    std::optional<std::uint32_t> comPort;
    bool confirmed;
    const char* calls;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in StatusCase's namespace.
// Without it, a case would be printed as raw bytes.
void PrintTo(const StatusCase& c, std::ostream* out) {
    *out << c.name;
}

class Ftd2xxStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(Ftd2xxStatusTest, RescanPassesTheLibraryStatusesOn) {
    const StatusCase& c = GetParam();
    SystemLibrary installed(L"FTD2XX.dll");
    ASSERT_TRUE(installed.Installed());
    Ftd2xxAdapterLibrary library;
    ASSERT_TRUE(library.IsLoaded()) << library.LoadError();
    FakeControl fake;
    ASSERT_TRUE(fake.Found());
    fake.script(c.listStatus, 1, c.openStatus, c.comPortStatus, c.firstComPort);

    const DetectionResult rescan = RescanAdapterPort(library);

    EXPECT_EQ(rescan.messages, c.messages);
    EXPECT_EQ(rescan.comPort, c.comPort);
    // Only the presence of a confirmation is compared, not which one it is.
    EXPECT_EQ(rescan.confirmation.has_value(), c.confirmed);
    EXPECT_EQ(fake.Calls(), c.calls);
}

// Each case stops one step later. A failed open gives no message and no close, as no handle was
// given out; a failed query still closes the device. In NoNumber all calls succeed but the number
// is -1, which as an unsigned 32-bit value is 4294967295, and it comes with both a message and a
// confirmation.
INSTANTIATE_TEST_SUITE_P(
    Statuses, Ftd2xxStatusTest,
    ::testing::Values(StatusCase{"ListFails",
                                 4,
                                 0,
                                 0,
                                 3,
                                 {DetectionMessage::RescanCountFailed},
                                 std::nullopt,
                                 false,
                                 "list count-in 0 buffer null flags 80000000\n"},
                      StatusCase{"OpenFails",
                                 0,
                                 3,
                                 0,
                                 3,
                                 {},
                                 std::nullopt,
                                 false,
                                 "list count-in 0 buffer null flags 80000000\nopen 0\n"},
                      StatusCase{"QueryFails",
                                 0,
                                 0,
                                 1,
                                 3,
                                 {DetectionMessage::RescanQueryFailed},
                                 std::nullopt,
                                 false,
                                 "list count-in 0 buffer null flags 80000000\nopen 0\n"
                                 "com-port device 0\nclose device 0\n"},
                      StatusCase{"NoNumber",
                                 0,
                                 0,
                                 0,
                                 -1,
                                 {DetectionMessage::RescanNoNumber},
                                 4294967295u,
                                 true,
                                 "list count-in 0 buffer null flags 80000000\nopen 0\n"
                                 "com-port device 0\nclose device 0\n"}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

TEST(Ftd2xxLibraryTest, ListsEveryAdapterWithItsDevicePath) {
    SystemLibrary installed(L"FTD2XX.dll");
    ASSERT_TRUE(installed.Installed());
    Ftd2xxAdapterLibrary library;
    ASSERT_TRUE(library.IsLoaded()) << library.LoadError();
    FakeControl fake;
    ASSERT_TRUE(fake.Found());
    fake.script(0, 3, 0, 0, 9);

    const std::vector<AdapterInfo> adapters = library.ListAdapters();
    EXPECT_THAT(adapters, ElementsAre(Field(&AdapterInfo::device, "\\\\.\\COM9"),
                                      Field(&AdapterInfo::device, "\\\\.\\COM10"),
                                      Field(&AdapterInfo::device, "\\\\.\\COM11")));
    EXPECT_THAT(adapters, ElementsAre(Field(&AdapterInfo::serialNumber, "FAKE0000"),
                                      Field(&AdapterInfo::serialNumber, "FAKE0001"),
                                      Field(&AdapterInfo::serialNumber, "FAKE0002")));
    // Compared before the searches below, whose own calls would be added to the log. Each device
    // is closed before its serial number and location are asked for by index.
    EXPECT_EQ(fake.Calls(),
              "list count-in 0 buffer null flags 80000000\n"
              "open 0\ncom-port device 0\nclose device 0\nlist serial of 0\nlist location of 0\n"
              "open 1\ncom-port device 1\nclose device 1\nlist serial of 1\nlist location of 1\n"
              "open 2\ncom-port device 2\nclose device 2\nlist serial of 2\nlist location of 2\n");
    EXPECT_THAT(adapters, ElementsAre(Field(&AdapterInfo::location, "0x1001"),
                                      Field(&AdapterInfo::location, "0x1002"),
                                      Field(&AdapterInfo::location, "0x1003")));
    // A serial number leads to its adapter's port, whatever its COM number; so does a location.
    EXPECT_EQ(FindAdapterPort("fake0001", library),
              (PortName{PortKind::DevicePath, 0, "\\\\.\\COM10", 0}));
    // 0x1003 is 0x1001 + 2, the third device, so its port is COM 9 + 2.
    EXPECT_EQ(FindAdapterPortAt("0x1003", library),
              (PortName{PortKind::DevicePath, 0, "\\\\.\\COM11", 0}));
}

// The watcher follows the library's device list as adapters are plugged in and pulled out:
// the list is read every 500 ms, and a new location's COM number is asked once.
TEST(Ftd2xxWatcherTest, FollowsTheDeviceList) {
    SystemLibrary installed(L"FTD2XX.dll");
    ASSERT_TRUE(installed.Installed());
    // In UTF-16: the suite's temporary folder has the Korean user's name in it.
    wchar_t folder[MAX_PATH];
    // The path returned ends with a backslash, so the file name is appended directly.
    GetTempPathW(MAX_PATH, folder);
    const std::wstring list = std::wstring(folder) + L"tamberlow-fake-ftd2xx-devices.txt";
    // The temporary stream replaces the whole file and closes it at the end of the statement, so
    // the new list is on disk when the lambda returns.
    const auto plugged = [&](const char* text) { std::ofstream(list.c_str()) << text; };
    plugged("2131 FT0001 31\n");
    SetEnvironmentVariableW(L"FAKE_FTD2XX_DEVICES", list.c_str());

    // The callback holds references to these three, so they are declared before the watcher and
    // outlive it, even when an ASSERT returns early.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    const std::unique_ptr<AdapterWatcher> watcher = MakeSystemAdapterWatcher();
    std::string error;
    ASSERT_TRUE(watcher->Start(
        [&](const AdapterEvent& event) {
            std::lock_guard lock(mutex);
            events.push_back(std::string(event.atStart ? "start " : "") +
                             (event.change == AdapterChange::Gone ? "gone " : "appeared ") +
                             event.adapter.location + " " + event.adapter.serial + " " +
                             event.adapter.device);
            changed.notify_all();
        },
        error))
        << error;
    // Waits up to 5 seconds, ten readings of the list, for at least `count` events and returns a
    // copy taken under the lock. On a time-out it returns what has come so far, so the matcher's
    // failure shows the actual events.
    const auto waitFor = [&](std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return events.size() >= count; });
        return events;
    };
    EXPECT_THAT(waitFor(1), ElementsAre("start appeared 0x2131 FT0001 \\\\.\\COM31"));
    // The first adapter stays listed, so only the second may be reported, and without "start ".
    plugged("2131 FT0001 31\n2132 FT0002 32\n");
    EXPECT_THAT(waitFor(2), ElementsAre(::testing::_, "appeared 0x2132 FT0002 \\\\.\\COM32"));
    plugged("2132 FT0002 32\n");
    // The list no longer has this adapter's line, so its serial number and port must come from
    // what the watcher remembered.
    EXPECT_THAT(waitFor(3), ElementsAre(::testing::_, ::testing::_,
                                        "gone 0x2131 FT0001 \\\\.\\COM31"));
    watcher->Stop();
    SetEnvironmentVariableW(L"FAKE_FTD2XX_DEVICES", nullptr);
    DeleteFileW(list.c_str());
}

}  // namespace
}  // namespace tamberlow
