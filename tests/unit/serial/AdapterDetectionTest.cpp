/*
 * Runs the adapter detection and the shared listing against a scripted library, so no hardware is
 * needed. A test sets the status codes and numbers the library will answer, makes one run, then
 * compares the log of library calls with the result. Startup and rescan go through one
 * table-driven test. The detected port is also kept in the global g_nDetectedComPort, which
 * outlives a test, so a test that checks it must set it first.
 */
#include "serial/AdapterDetection.h"
#include "serial/PortName.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamberlow {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// A scripted adapter library that logs every call.
class FakeLibrary final : public AdapterLibrary {
public:
    // The count is written even when the status reports a failure, so a caller that ignored the
    // status would go on with a plausible number.
    int CountDevices(std::uint32_t& count) override {
        m_calls.push_back("count");
        count = m_nCount;
        return m_nCountStatus;
    }
    int OpenDevice(int index, AdapterHandle& handle) override {
        m_calls.push_back("open " + std::to_string(index));
        // The handle is the fake's own address, which lets the query and the close check that they
        // were given what the open returned.
        handle = this;
        return m_nOpenStatus;
    }
    int GetComPortNumber(AdapterHandle handle, std::int32_t& number) override {
        EXPECT_EQ(handle, this);
        m_calls.push_back("query");
        // A failed query leaves the caller's variable as it was. The test of the number marked
        // missing depends on this.
        if (m_nQueryStatus == 0) {
            number = m_nNumber;
        }
        return m_nQueryStatus;
    }
    int CloseDevice(AdapterHandle handle) override {
        EXPECT_EQ(handle, this);
        m_calls.push_back("close");
        return 1;  // never examined
    }

    // Unless a test changes them, the answers describe one adapter on COM 7 with every status 0,
    // which means success.
    std::uint32_t m_nCount = 1;
    int m_nCountStatus = 0;
    int m_nOpenStatus = 0;
    int m_nQueryStatus = 0;
    std::int32_t m_nNumber = 7;
    // Grows over all calls on one fake; a test that makes several runs clears it before a run
    // whose calls it compares.
    std::vector<std::string> m_calls;
};

// The cases are written as positional initialisers, so the order of these fields must match the
// table below.
struct DetectionCase {
    const char* name;
    bool rescan;
    // the library's answers
    int countStatus;
    std::uint32_t count;
    int openStatus;
    int queryStatus;
    std::int32_t number;
    // what the run must do
    std::vector<std::string> calls;
    std::vector<DetectionMessage> messages;
    // Unsigned, while the library's number is signed: a library answer of -1 is expected here as
    // 4294967295, not as an absent port.
    std::optional<std::uint32_t> comPort;
    bool confirmed;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const DetectionCase& c, std::ostream* os) {
    *os << c.name;
}

class DetectionTest : public ::testing::TestWithParam<DetectionCase> {};

TEST_P(DetectionTest, ShowsAndStoresWhatTheLibrarySays) {
    const DetectionCase& c = GetParam();
    FakeLibrary library;
    library.m_nCountStatus = c.countStatus;
    library.m_nCount = c.count;
    library.m_nOpenStatus = c.openStatus;
    library.m_nQueryStatus = c.queryStatus;
    library.m_nNumber = c.number;

    const DetectionResult result =
        c.rescan ? RescanAdapterPort(library) : DetectAdapterPort(library);

    // Compares order and length too, so an extra, missing or swapped library call fails the case.
    EXPECT_THAT(library.m_calls, ElementsAreArray(c.calls));
    EXPECT_THAT(result.messages, ElementsAreArray(c.messages));
    EXPECT_EQ(result.comPort, c.comPort);
    if (c.confirmed) {
        EXPECT_EQ(result.confirmation, DetectionMessage::Confirmed);
    } else {
        EXPECT_FALSE(result.confirmation.has_value());
    }
}

// Also expected when the query fails: an adapter that was opened is closed whatever the query
// said.
const std::vector<std::string> kOpenQueryClose = {"open 0", "query", "close"};
const std::vector<std::string> kCountOpenQueryClose = {"count", "open 0", "query", "close"};

// Startup goes straight to device 0 without counting; a rescan counts first and stops there on a
// failure or a count of 0. With two adapters, RescanFound still opens only the first. A failed
// open ends either run without a message. RescanNoNumber gives both a message and the
// confirmation, while a startup run never confirms.
INSTANTIATE_TEST_SUITE_P(
    Runs, DetectionTest,
    ::testing::Values(
        DetectionCase{"StartupFound", false, 0, 1, 0, 0, 4, kOpenQueryClose, {}, 4u, false},
        DetectionCase{
            "StartupOpenFailsSilently", false, 0, 1, 2, 0, 4, {"open 0"}, {}, std::nullopt, false},
        DetectionCase{"StartupQueryFails",
                      false,
                      0,
                      1,
                      0,
                      3,
                      4,
                      kOpenQueryClose,
                      {DetectionMessage::StartupQueryFailed},
                      std::nullopt,
                      false},
        DetectionCase{"StartupNoNumber",
                      false,
                      0,
                      1,
                      0,
                      0,
                      -1,
                      kOpenQueryClose,
                      {DetectionMessage::StartupNoNumber},
                      4294967295u,
                      false},
        DetectionCase{"RescanFound", true, 0, 2, 0, 0, 12, kCountOpenQueryClose, {}, 12u, true},
        DetectionCase{"RescanCountFails",
                      true,
                      4,
                      1,
                      0,
                      0,
                      4,
                      {"count"},
                      {DetectionMessage::RescanCountFailed},
                      std::nullopt,
                      false},
        DetectionCase{"RescanNoAdapter",
                      true,
                      0,
                      0,
                      0,
                      0,
                      4,
                      {"count"},
                      {DetectionMessage::RescanNoDevice},
                      std::nullopt,
                      false},
        DetectionCase{"RescanOpenFailsSilently",
                      true,
                      0,
                      1,
                      2,
                      0,
                      4,
                      {"count", "open 0"},
                      {},
                      std::nullopt,
                      false},
        DetectionCase{"RescanQueryFails",
                      true,
                      0,
                      1,
                      0,
                      3,
                      4,
                      kCountOpenQueryClose,
                      {DetectionMessage::RescanQueryFailed},
                      std::nullopt,
                      false},
        DetectionCase{"RescanNoNumber",
                      true,
                      0,
                      1,
                      0,
                      0,
                      -1,
                      kCountOpenQueryClose,
                      {DetectionMessage::RescanNoNumber},
                      4294967295u,
                      true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DetectionTest, RescanMarksTheNumberMissingBeforeItAsks) {
    FakeLibrary library;
    library.m_nQueryStatus = 5;  // fails without writing a number
    // Any value other than -1 will do here, so that the -1 below can only come from the rescan.
    g_nDetectedComPort = 9;
    RescanAdapterPort(library);
    EXPECT_EQ(g_nDetectedComPort, -1);

    // A failed open leaves the last number alone.
    library.m_nOpenStatus = 1;
    // Set again because the first rescan left -1. That 9 survives shows the number is marked
    // missing only after the open has succeeded, just before the query.
    g_nDetectedComPort = 9;
    RescanAdapterPort(library);
    EXPECT_EQ(g_nDetectedComPort, 9);
}

// The shared listing: every adapter opened, asked and closed in turn; one without a COM
// number, and one that cannot be opened (its port held by another program), are listed
// without a device and with the reason, never left out; nothing is opened when the count
// fails.
TEST(ListAdaptersTest, AsksEachAdapterInTurn) {
    FakeLibrary library;
    library.m_nCount = 2;
    library.m_nNumber = 7;
    const std::vector<AdapterInfo> adapters = library.ListAdapters();
    ASSERT_EQ(adapters.size(), 2u);
    EXPECT_EQ(adapters[0].comNumber, 7);
    // The expected name comes from the same conversion the port names use, so the test doesn't
    // depend on how a platform spells them.
    EXPECT_EQ(adapters[0].device, DeviceForComNumber(7));
    EXPECT_THAT(library.m_calls, ElementsAreArray({"count", "open 0", "query", "close", "open 1",
                                                   "query", "close"}));

    library.m_calls.clear();
    library.m_nCount = 1;
    library.m_nNumber = -1;
    const std::vector<AdapterInfo> unnumbered = library.ListAdapters();
    ASSERT_EQ(unnumbered.size(), 1u);
    // Here the query succeeds and answers -1, which is reported as NotFound; a query that fails is
    // reported as Other further down.
    EXPECT_EQ(unnumbered[0].comNumber, -1);
    EXPECT_EQ(unnumbered[0].device, "");
    EXPECT_EQ(unnumbered[0].problem.what, OpenFailure::NotFound);
    EXPECT_THAT(unnumbered[0].problem.text, HasSubstr("has no COM port"));

    library.m_calls.clear();
    library.m_nCount = 2;
    library.m_nNumber = 7;
    // Applies to both devices, so the list must still have two entries: a failed open doesn't end
    // the listing.
    library.m_nOpenStatus = 3;
    const std::vector<AdapterInfo> held = library.ListAdapters();
    ASSERT_EQ(held.size(), 2u);
    for (const AdapterInfo& adapter : held) {
        EXPECT_EQ(adapter.comNumber, -1);
        EXPECT_EQ(adapter.device, "");
        EXPECT_EQ(adapter.problem.what, OpenFailure::InUse);
        // The library's status 3 is not passed on as the problem's code; it appears only in the
        // text.
        EXPECT_EQ(adapter.problem.code, 0);
        EXPECT_THAT(adapter.problem.text, HasSubstr("is in use or cannot be opened"));
        EXPECT_THAT(adapter.problem.text, HasSubstr("(status 3)"));
    }
    // A device that failed to open is neither asked nor closed.
    EXPECT_THAT(library.m_calls, ElementsAreArray({"count", "open 0", "open 1"}));

    library.m_calls.clear();
    // The open must succeed again, or the failing query set next would never be reached.
    library.m_nOpenStatus = 0;
    library.m_nQueryStatus = 5;
    const std::vector<AdapterInfo> unreadable = library.ListAdapters();
    ASSERT_EQ(unreadable.size(), 2u);
    // Looks at the second adapter, which shows that the first one's failed query didn't stop the
    // listing.
    EXPECT_EQ(unreadable[1].problem.what, OpenFailure::Other);
    EXPECT_THAT(unreadable[1].problem.text, HasSubstr("(status 5)"));
    library.m_calls.clear();
    // The fake still reports two devices along with this status, so the empty list follows from
    // the status, not from a count of 0.
    library.m_nCountStatus = 4;
    EXPECT_TRUE(library.ListAdapters().empty());
    EXPECT_THAT(library.m_calls, ElementsAreArray({"count"}));
}

}  // namespace
}  // namespace tamberlow
