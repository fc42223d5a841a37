// The dialog core against a scripted window: what the user would see, in which order, and
// what the dialog refuses while a download runs. Connect opens a real pseudo-terminal (the
// virtual board); downloads go through a scripted link with instant sleeps.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "ScriptedWindow.h"
#include "board/VirtualBoard.h"
#include "serial/ComPort.h"
#include "ui/CTamberlowDlg.h"
#include "ui/HelpRoute.h"

namespace tamberlow {
namespace {

using Texts = std::vector<std::string>;

const std::string kPortNotOpen = "plain: 통신이 열리지 않았습니다.";
const std::string kOpened = "plain: 통신이 열렸습니다";
const std::string kOpenFailed = "plain: 통신 설정에 문제가 있습니다";
const std::string kPrompt = "plain: 양의 정수를 입력하십시오.";
const std::string kWritten = "plain: Flash Writing이 완료되었습니다.";
const std::string kRejected = "plain: CRC 에러. 파일이 손상되었습니다.";
const std::string kBoard = "plain: 오류 : 보드에 문제가 있을 수 있습니다";
const std::string kNoFile = "plain: 에러 : 파일을 찾을 수 없습니다.";
const std::string kUnreadable = "plain: 에러 : 파일을 읽을 수 없습니다.";
const std::string kHelpFailed = "plain: 도움말을 시작하지 못했습니다.";
const std::string kConfirmed = "plain: 확인되었습니다";

constexpr std::uint32_t kBoardComPort = 42;

class FakeAdapters final : public AdapterLibrary {
public:
    int CountDevices(std::uint32_t& out) override {
        out = countStatus == 0 ? count : 0;
        return countStatus;
    }
    int OpenDevice(int, AdapterHandle& handle) override {
        handle = this;
        return openStatus;
    }
    int GetComPortNumber(AdapterHandle, std::int32_t& out) override {
        if (numberStatus == 0) out = number;
        return numberStatus;
    }
    int CloseDevice(AdapterHandle) override { return 0; }

    int countStatus = 0;
    std::uint32_t count = 1;
    int openStatus = 1;  // no adapter unless a test says otherwise
    int numberStatus = 0;
    std::int32_t number = 1;
};

class RecordingHelp final : public HelpEngine {
public:
    bool ShowHelp(const HelpRequest& request) override {
        requests.push_back(request);
        return starts;
    }
    std::vector<HelpRequest> requests;
    bool starts = false;
};

class DialogCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_bComOpen = false;
        m_folder = std::filesystem::temp_directory_path() /
                   ("tamberlow-core-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(m_folder);
    }
    void TearDown() override {
        m_dialog.reset();
        CloseComPort();
        g_bComOpen = false;
        SetComPortAlias(kBoardComPort, std::string());
        std::filesystem::remove_all(m_folder);
    }

    void Open(DialogServices services = {}) {
        if (services.adapters == nullptr) services.adapters = &m_adapters;
        if (services.link == nullptr) services.link = &m_link;
        if (services.clock == nullptr) services.clock = &m_clock;
        m_dialog = std::make_unique<CTamberlowDlg>(m_window, services);
        m_dialog->OnInitDialog();
    }

    // A flash update file of blocks with these payload lengths; `image` gets its bytes.
    std::string WriteImage(const std::vector<int>& payloads, std::vector<std::uint8_t>* image) {
        image->clear();
        for (const int length : payloads) {
            image->push_back(static_cast<std::uint8_t>(length >> 8));
            image->push_back(static_cast<std::uint8_t>(length & 0xFF));
            for (int i = 0; i < length; ++i) image->push_back(static_cast<std::uint8_t>(i * 7));
        }
        const std::string path = (m_folder / "image.hex").string();
        std::ofstream file(path);
        for (const std::uint8_t byte : *image) {
            char text[4];
            std::snprintf(text, sizeof text, "%02X ", byte);
            file << text;
        }
        return path;
    }

    // Starts a download of `path` as Enter in the path field would, the port "open".
    void Download(const std::string& path) {
        g_bComOpen = true;
        m_window.SetText(kIdPathField, path);
        m_window.FocusControl(kIdPathField);
        m_dialog->OnCommand(kIdDownload);
    }

    bool WaitForEnd() {
        return m_window.PumpUntil([this] { return !m_dialog->IsDownloading(); });
    }

    ScriptedWindow m_window;
    FakeAdapters m_adapters;
    ScriptedLink m_link;
    InstantClock m_clock;
    RecordingHelp m_help;
    std::unique_ptr<CTamberlowDlg> m_dialog;
    std::filesystem::path m_folder;
};

// ---- start-up, detection, data exchange ----------------------------------------------------

TEST_F(DialogCoreTest, InitialisationShowsPortOneTitleAboutEntryAndFocusesDownload) {
    Open();
    EXPECT_EQ(m_window.GetText(kIdPortField), "1");
    EXPECT_EQ(m_window.m_title, "Vellistrand    Okkaro");
    EXPECT_EQ(m_window.m_aboutEntry, "Tamberlow 정보(&A)...");
    EXPECT_EQ(m_window.m_focus, kIdDownload);
    EXPECT_TRUE(m_window.m_boxes.empty());
}

struct DetectionCase {
    const char* name;
    bool rescan;
    int openStatus;
    int numberStatus;
    std::int32_t number;
    Texts boxes;
    Texts fieldsAtBoxes;  // the port field while each box was up
    std::string field;
};

void PrintTo(const DetectionCase& c, std::ostream* os) {
    *os << c.name;
}

class DetectionTest : public DialogCoreTest, public ::testing::WithParamInterface<DetectionCase> {};

TEST_P(DetectionTest, BoxesAndPortField) {
    const DetectionCase& c = GetParam();
    if (!c.rescan) {
        m_adapters.openStatus = c.openStatus;
        m_adapters.numberStatus = c.numberStatus;
        m_adapters.number = c.number;
    }
    Open();
    if (c.rescan) {
        m_adapters.openStatus = c.openStatus;
        m_adapters.numberStatus = c.numberStatus;
        m_adapters.number = c.number;
        m_dialog->OnCommand(kIdRescan);
    }
    EXPECT_EQ(m_window.BoxTexts(), c.boxes);
    Texts fields;
    for (const BoxSeen& box : m_window.m_boxes) fields.push_back(box.portField);
    EXPECT_EQ(fields, c.fieldsAtBoxes);
    EXPECT_EQ(m_window.GetText(kIdPortField), c.field);
    EXPECT_EQ(m_dialog->m_nComPort, static_cast<std::uint32_t>(std::stoul(c.field)));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, DetectionTest,
    ::testing::Values(
        DetectionCase{"StartUpNoAdapter", false, 1, 0, 5, {}, {}, "1"},
        DetectionCase{"StartUpCom5", false, 0, 0, 5, {}, {}, "5"},
        DetectionCase{"StartUpNumberMissing", false, 0, 0, -1,
                      {"error: USB 시리얼 포트 번호를 확인할 수 없습니다"}, {"1"}, "4294967295"},
        DetectionCase{"RescanCom7", true, 0, 0, 7, {kConfirmed}, {"7"}, "7"},
        DetectionCase{"RescanNumberMissing", true, 0, 0, -1,
                      {"error: 포트 번호를 알 수 없습니다", kConfirmed}, {"1", "4294967295"},
                      "4294967295"},
        DetectionCase{"RescanQueryFails", true, 0, 3, 7,
                      {"error: 포트 번호 확인 중 에러가 발생했습니다"}, {"1"}, "1"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ExchangeCase {
    const char* name;
    std::string field;
    std::optional<std::uint32_t> number;  // nothing: the prompt
};

void PrintTo(const ExchangeCase& c, std::ostream* os) {
    *os << c.name;
}

class ExchangeTest : public DialogCoreTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(ExchangeTest, TowardsTheMember) {
    Open();
    m_dialog->m_nComPort = 77;
    m_window.SetText(kIdPortField, GetParam().field);
    m_window.FocusControl(kIdConnect);

    EXPECT_EQ(m_dialog->UpdateData(true), GetParam().number.has_value());

    if (GetParam().number) {
        EXPECT_EQ(m_dialog->m_nComPort, *GetParam().number);
        EXPECT_TRUE(m_window.m_boxes.empty());
        EXPECT_EQ(m_window.m_focus, kIdConnect);
    } else {
        EXPECT_EQ(m_dialog->m_nComPort, 77u);
        EXPECT_EQ(m_window.BoxTexts(), Texts{kPrompt});
        EXPECT_EQ(m_window.m_focus, kIdPortField);  // the window selects its whole text
        EXPECT_EQ(m_window.GetText(kIdPortField), GetParam().field);
    }
}

INSTANTIATE_TEST_SUITE_P(Fields, ExchangeTest,
                         ::testing::Values(ExchangeCase{"TrailingLetters", "3abc", 3u},
                                           ExchangeCase{"MinusOne", "-1", 4294967295u},
                                           ExchangeCase{"Empty", "", std::nullopt},
                                           ExchangeCase{"Letters", "abc", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- connect and disconnect ----------------------------------------------------------------

TEST_F(DialogCoreTest, ConnectShowsTheBoxBeforeTheButtonsChangeAndKeepsFocusOffDisabledButtons) {
    VirtualBoard board;
    std::string error;
    ASSERT_TRUE(board.Start(&error)) << error;
    SetComPortAlias(kBoardComPort, board.SlavePath());
    Open();
    m_window.SetText(kIdPortField, std::to_string(kBoardComPort));
    m_window.FocusControl(kIdConnect);

    m_dialog->OnCommand(kIdConnect);

    ASSERT_EQ(m_window.BoxTexts(), Texts{kOpened});
    EXPECT_TRUE(m_window.m_boxes[0].connectEnabled);
    EXPECT_TRUE(m_window.m_boxes[0].disconnectEnabled);
    EXPECT_TRUE(g_bComOpen);
    EXPECT_TRUE(IsComPortOpen());
    EXPECT_FALSE(m_window.IsControlEnabled(kIdConnect));
    EXPECT_TRUE(m_window.IsControlEnabled(kIdDisconnect));
    // Enter now downloads; it neither browses nor disconnects.
    EXPECT_EQ(m_window.m_focus, kIdDownload);

    m_window.FocusControl(kIdDisconnect);
    m_dialog->OnCommand(kIdDisconnect);

    EXPECT_EQ(m_window.m_boxes.size(), 1u);  // no box of its own
    EXPECT_FALSE(g_bComOpen);
    EXPECT_FALSE(IsComPortOpen());
    EXPECT_TRUE(m_window.IsControlEnabled(kIdConnect));
    EXPECT_FALSE(m_window.IsControlEnabled(kIdDisconnect));
    EXPECT_EQ(m_window.m_focus, kIdDownload);
}

TEST_F(DialogCoreTest, FailedConnectLeavesConnectEnabledAndTriesAfresh) {
    Open();
    m_window.SetText(kIdPortField, "4294967295");  // COM-1: no such port
    m_window.FocusControl(kIdPortField);

    m_dialog->OnCommand(kIdConnect);
    m_dialog->OnCommand(kIdConnect);

    EXPECT_EQ(m_window.BoxTexts(), (Texts{kOpenFailed, kOpenFailed}));
    EXPECT_FALSE(g_bComOpen);
    EXPECT_TRUE(m_window.IsControlEnabled(kIdConnect));
    EXPECT_FALSE(m_window.IsControlEnabled(kIdDisconnect));
    EXPECT_EQ(m_window.m_focus, kIdPortField);  // an enabled control keeps the focus
}

// ---- the download --------------------------------------------------------------------------

TEST_F(DialogCoreTest, DownloadRunsOnAWorkerAndShowsItsEndOnTheWindowThread) {
    Open();
    std::vector<std::uint8_t> image;
    // Blocks of 10, 20, 40 and 20 bytes: the bar shows 11, 33, 77 and 100 percent.
    const std::string path = WriteImage({8, 18, 38, 18}, &image);

    Download(path);
    EXPECT_TRUE(m_dialog->IsDownloading());
    EXPECT_TRUE(m_window.m_bBusy);
    ASSERT_TRUE(WaitForEnd());

    ASSERT_EQ(m_window.BoxTexts(), Texts{kWritten});
    const BoxSeen& box = m_window.m_boxes[0];
    EXPECT_TRUE(box.onWindowThread);
    EXPECT_EQ(box.progress, 100);  // the box comes before the bar returns to 0
    EXPECT_FALSE(box.busy);
    EXPECT_EQ(box.focus, kIdPathField);  // where Enter was pressed
    EXPECT_EQ(m_window.m_progress, (std::vector<int>{0, 11, 33, 77, 100, 0}));
    EXPECT_EQ(m_window.m_busyChanges, (std::vector<bool>{true, false}));
    std::vector<std::uint8_t> sent;
    for (const auto& block : m_link.writes) sent.insert(sent.end(), block.begin(), block.end());
    EXPECT_EQ(sent, image);
}

enum class FileGiven { Image, Missing, Directory };

struct EndCase {
    const char* name;
    std::map<int, int> rejections;
    bool silent;
    FileGiven file;
    std::string box;
    std::vector<int> progress;  // every position the bar took
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class DownloadEndTest : public DialogCoreTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(DownloadEndTest, OneBoxAndTheBarKeptWhereItStood) {
    const EndCase& c = GetParam();
    m_link.rejections = c.rejections;
    m_link.silent = c.silent;
    Open();
    std::vector<std::uint8_t> image;
    std::string path = WriteImage({8, 18, 38, 18}, &image);
    if (c.file == FileGiven::Missing) path += ".missing";
    if (c.file == FileGiven::Directory) path = m_folder.string();

    Download(path);
    ASSERT_TRUE(WaitForEnd());

    EXPECT_EQ(m_window.BoxTexts(), Texts{c.box});
    EXPECT_EQ(m_window.m_progress, c.progress);
    EXPECT_FALSE(m_window.m_bBusy);
    EXPECT_TRUE(g_bComOpen);  // the port stays open after every end
    if (c.file != FileGiven::Image) {
        EXPECT_TRUE(m_link.writes.empty()) << "nothing may be sent";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, DownloadEndTest,
    ::testing::Values(
        EndCase{"RejectedFourTimes", {{1, 4}}, false, FileGiven::Image, kRejected, {0, 11, 11, 11, 11}},
        EndCase{"ThreeRejectionsThenAccepted", {{1, 3}}, false, FileGiven::Image, kWritten,
                {0, 11, 11, 11, 11, 33, 77, 100, 0}},
        EndCase{"SilentBoard", {}, true, FileGiven::Image, kBoard, {0}},
        EndCase{"MissingFile", {}, false, FileGiven::Missing, kNoFile, {}},
        // It opens, but every read of it fails.
        EndCase{"DirectoryAsTheFile", {}, false, FileGiven::Directory, kUnreadable, {0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DialogCoreTest, DownloadWithoutAnOpenPortOnlyTellsSo) {
    Open();
    m_window.SetText(kIdPathField, "/nowhere/image.hex");
    m_dialog->OnCommand(kIdDownload);

    EXPECT_EQ(m_window.BoxTexts(), Texts{kPortNotOpen});
    EXPECT_FALSE(m_dialog->IsDownloading());
    EXPECT_TRUE(m_window.m_busyChanges.empty());
    EXPECT_TRUE(m_link.writes.empty());
}

TEST_F(DialogCoreTest, NoInputIsTakenWhileADownloadRuns) {
    m_adapters.openStatus = 0;
    m_adapters.number = 9;
    Open(DialogServices{nullptr, &m_help});
    std::vector<std::uint8_t> image;
    const std::string path = WriteImage({8, 18}, &image);
    m_link.HoldFirstWrite();
    Download(path);
    ASSERT_TRUE(m_link.WaitUntilHeld());

    m_window.m_chooserAnswer = "/elsewhere.hex";
    for (const int id : {kIdDownload, kIdClose, kIdConnect, kIdDisconnect, kIdBrowse, kIdRescan}) {
        m_dialog->OnCommand(id);
    }
    m_dialog->OnHelp(kMainDialogTemplate);
    EXPECT_TRUE(m_dialog->OnSysCommand(kAboutCommand));  // the entry's, but not acted on
    m_link.Release();
    ASSERT_TRUE(WaitForEnd());

    EXPECT_EQ(m_window.BoxTexts(), Texts{kWritten});  // one download, and nothing else
    EXPECT_EQ(m_link.writes.size(), 2u);
    EXPECT_FALSE(m_window.m_endResult.has_value());
    EXPECT_EQ(m_window.m_aboutShown, 0);
    EXPECT_TRUE(m_window.m_chooserStarts.empty());
    EXPECT_TRUE(m_help.requests.empty());
    EXPECT_TRUE(g_bComOpen);
    EXPECT_EQ(m_window.GetText(kIdPortField), "9");
    EXPECT_EQ(m_window.GetText(kIdPathField), path);

    // Afterwards the dialog takes input again.
    m_dialog->OnCommand(kIdClose);
    EXPECT_EQ(m_window.m_endResult, kIdClose);
}

TEST_F(DialogCoreTest, DialogGoneUnderARunningDownloadStopsItQuietly) {
    Open();
    std::vector<std::uint8_t> image;
    const std::string path = WriteImage({8, 18}, &image);
    m_link.HoldFirstWrite();
    Download(path);
    ASSERT_TRUE(m_link.WaitUntilHeld());

    std::thread release([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        m_link.Release();
    });
    m_dialog.reset();  // waits for the worker
    release.join();
    // What the worker posted finds no dialog: no box, no bar.
    m_window.PumpUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_TRUE(m_window.m_boxes.empty());
}

// ---- file, help, About, close --------------------------------------------------------------

TEST_F(DialogCoreTest, BrowseStartsFromThePathFieldAndReplacesItOnlyWhenAFileIsChosen) {
    Open();
    m_window.SetText(kIdPathField, "/boards/rev1/old.hex");

    m_dialog->OnCommand(kIdBrowse);
    EXPECT_EQ(m_window.GetText(kIdPathField), "/boards/rev1/old.hex");  // cancelled

    m_window.m_chooserAnswer = "/boards/rev2/main.rom";
    m_dialog->OnCommand(kIdBrowse);
    EXPECT_EQ(m_window.GetText(kIdPathField), "/boards/rev2/main.rom");
    EXPECT_EQ(m_window.m_chooserStarts,
              (Texts{"/boards/rev1/old.hex", "/boards/rev1/old.hex"}));
    EXPECT_TRUE(m_window.m_boxes.empty());
}

TEST_F(DialogCoreTest, HelpAsksForTheHlpFileBesideTheProgramAndReportsAFailedStart) {
    Open(DialogServices{nullptr, &m_help});
    m_dialog->OnHelp(kMainDialogTemplate);
    m_dialog->OnHelp(kAboutDialogTemplate);
    m_help.starts = true;
    m_dialog->OnHelp(kMainDialogTemplate);

    ASSERT_EQ(m_help.requests.size(), 3u);
    EXPECT_EQ(m_help.requests[0].file, "/opt/tamberlow/bin/tamberlow.HLP");
    EXPECT_EQ(m_help.requests[0].topic, 0x20000u + 102u);
    EXPECT_EQ(m_help.requests[1].topic, 0x20000u + 100u);
    EXPECT_EQ(m_window.BoxTexts(), (Texts{kHelpFailed, kHelpFailed}));

    // No help engine at all: the same message.
    m_dialog.reset();
    m_window.m_boxes.clear();
    Open();
    m_dialog->OnHelp(kMainDialogTemplate);
    EXPECT_EQ(m_window.BoxTexts(), Texts{kHelpFailed});
}

TEST(HelpRequestForTest, ReplacesOnlyTheProgramsExtension) {
    EXPECT_EQ(HelpRequestFor("/usr/bin/tamberlow", 102).file, "/usr/bin/tamberlow.HLP");
    EXPECT_EQ(HelpRequestFor("C:\\Tools\\Tamberlow.exe", 102).file, "C:\\Tools\\Tamberlow.HLP");
    EXPECT_EQ(HelpRequestFor("/opt/v1.2/tamberlow", 100).file, "/opt/v1.2/tamberlow.HLP");
    EXPECT_EQ(HelpRequestFor("Z:\\a.b\\작업 도구.exe", 100).file, "Z:\\a.b\\작업 도구.HLP");
}

TEST_F(DialogCoreTest, AboutCommandOpensTheAboutBoxAndOtherSystemCommandsAreTheWindows) {
    Open();
    EXPECT_TRUE(m_dialog->OnSysCommand(0x10));
    EXPECT_TRUE(m_dialog->OnSysCommand(0x13));  // the low four bits are the system's
    EXPECT_FALSE(m_dialog->OnSysCommand(0xF060));  // SC_CLOSE
    EXPECT_EQ(m_window.m_aboutShown, 2);
}

TEST_F(DialogCoreTest, CloseEndsTheDialogAndLeavesThePortOpen) {
    Open();
    g_bComOpen = true;
    m_dialog->OnCommand(kIdClose);
    EXPECT_EQ(m_window.m_endResult, kIdClose);
    EXPECT_TRUE(g_bComOpen);
    EXPECT_TRUE(m_window.m_boxes.empty());
}

}  // namespace
}  // namespace tamberlow
