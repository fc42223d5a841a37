// tamberlow_station_driver: drives TamberlowStation.exe under Wine as a production line
// would. Each test starts the station with a job file, plugs adapters in and pulls them out
// by rewriting the stand-in FTD2XX.dll's device list (FakeFtd2xx.cpp), and reads the window
// as the operator sees it: each tile's texts through its controls (Win32StationWindow.h),
// its colour from the screen's pixels, its bar; the counters and the job line. It presses
// "다시 쓰기" with the mouse and Enter with the keyboard, closes the window, and answers the
// question that a close while writing asks. Naming mode (--name-slots) is driven the same
// way: adapters appear in the device list one by one, the prompt is read after each, and
// the slot names file is read at the end.
//
// Environment (tests/wine/CMakeLists.txt; Unix paths):
//   TAMBERLOW_STATION       TamberlowStation.exe
//   TAMBERLOW_IMAGE         the flash update file of the job
//   TAMBERLOW_IMAGE_SHA256  its SHA-256 (64 hex digits)
//   TAMBERLOW_BOARD_PORTS   the COM numbers of the virtual boards (with-board.sh), in the
//                           order the test names them: "61,62,63,64"
//   TAMBERLOW_RECORDS       a folder for the boards' records of what they received: one file
//                           per COM number, COMn.hex
//   TAMBERLOW_SCREENSHOTS   a folder: the station is photographed there (MaybePhotograph)
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Naming mode's window (src/ui/Win32NamingWindow.h).
constexpr int kIdNamingPrompt = 1301, kIdNamingNotice = 1302, kIdNamingList = 1303,
              kIdNamingWritten = 1304, kIdNamingOk = 1310;

// The window's controls (src/ui/Win32StationWindow.h).
constexpr int kIdJob = 1100, kIdNote = 1101, kIdCounterCaption = 1120, kIdCounterValue = 1140,
              kIdFlashAgain = 1200, kIdFirstTile = 2000, kTileIdStep = 16;
enum Part { kTitle = 1, kSerial, kState, kMessage, kDetail, kLabel, kTime, kBar, kColour };

std::wstring Wide(const std::string& text) {
    std::wstring wide(text.size(), L'\0');
    wide.resize(static_cast<std::size_t>(MultiByteToWideChar(
        CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
        static_cast<int>(wide.size()))));
    return wide;
}

std::string Utf8(const std::wstring& wide) {
    std::string text(wide.size() * 4, '\0');
    text.resize(static_cast<std::size_t>(WideCharToMultiByte(
        CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(),
        static_cast<int>(text.size()), nullptr, nullptr)));
    return text;
}

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::wstring WinePath(const std::string& unixPath) {
    std::wstring path = L"Z:" + Wide(unixPath);
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return path;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::wstring TextOf(HWND window) {
    wchar_t buffer[1024] = {};
    SendMessageTimeoutW(window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(buffer), SMTO_BLOCK,
                        2000, nullptr);
    return buffer;
}

std::wstring ClassOf(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}

std::vector<int> BoardPorts() {
    std::vector<int> ports;
    std::stringstream list(Env("TAMBERLOW_BOARD_PORTS"));
    std::string number;
    while (std::getline(list, number, ',')) ports.push_back(std::stoi(number));
    return ports;
}

// ---- input, as the hardware gives it --------------------------------------------------------

void SendKey(WORD key, bool up) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key;
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    SendInput(1, &input, sizeof input);
}

void PressKey(WORD key) {
    SendKey(key, false);
    SendKey(key, true);
    std::this_thread::sleep_for(150ms);
}

// Text as a barcode scanner types it: each character a key of its own.
void TypeText(const std::wstring& text) {
    for (const wchar_t c : text) {
        INPUT inputs[2] = {};
        for (INPUT& input : inputs) {
            input.type = INPUT_KEYBOARD;
            input.ki.wScan = c;
            input.ki.dwFlags = KEYEVENTF_UNICODE;
        }
        inputs[1].ki.dwFlags |= KEYEVENTF_KEYUP;
        SendInput(2, inputs, sizeof(INPUT));
        std::this_thread::sleep_for(30ms);
    }
}

void ClickAt(int x, int y) {
    const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
    INPUT inputs[3] = {};
    for (INPUT& input : inputs) {
        input.type = INPUT_MOUSE;
        input.mi.dx = static_cast<LONG>((x * 65535LL + width / 2) / (width - 1));
        input.mi.dy = static_cast<LONG>((y * 65535LL + height / 2) / (height - 1));
    }
    inputs[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    inputs[1].mi.dwFlags = MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_ABSOLUTE;
    inputs[2].mi.dwFlags = MOUSEEVENTF_LEFTUP | MOUSEEVENTF_ABSOLUTE;
    for (INPUT& input : inputs) {
        SendInput(1, &input, sizeof(INPUT));
        std::this_thread::sleep_for(40ms);
    }
    std::this_thread::sleep_for(150ms);
}

void ClickAt(HWND window) {
    RECT rect;
    GetWindowRect(window, &rect);
    ClickAt((rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);
}

// ---- the screen ------------------------------------------------------------------------------

// A tile's colour class as an operator names it, from the colour most of its pixels show
// (the text on it is white or black, and small beside the tile).
std::string ColourSeen(HWND window) {
    RECT rect;
    GetWindowRect(window, &rect);
    const int width = rect.right - rect.left, height = rect.bottom - rect.top;
    if (width <= 0 || height <= 0) return "none";
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
    GdiFlush();
    std::map<std::string, int> votes;
    const auto* pixels = static_cast<const DWORD*>(bits);
    for (int k = 0; k < width * height; ++k) {
        const int r = (pixels[k] >> 16) & 0xFF, g = (pixels[k] >> 8) & 0xFF, b = pixels[k] & 0xFF;
        std::string seen;
        if (r > 200 && g > 120 && g < 200 && b < 80) seen = "amber";
        else if (r > 140 && g < 80 && b < 80) seen = "red";
        else if (g > 90 && r < 80 && b < 110 && g > b + 20) seen = "green";
        else if (b > 150 && r < 90 && b > g + 60) seen = "blue";
        else if (std::abs(r - g) < 25 && std::abs(g - b) < 30 && r >= 85 && r <= 150) seen = "grey";
        else if (r < 80 && g < 90 && b < 110 && b > r && r > 35) seen = "empty";
        if (!seen.empty()) ++votes[seen];
    }
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    std::string best = "none";
    int most = width * height / 4;  // a colour class covers most of a tile
    for (const auto& [name, count] : votes) {
        if (count > most) {
            best = name;
            most = count;
        }
    }
    return best;
}

// Asks the suite for a picture of `window` when TAMBERLOW_SCREENSHOTS names a folder (as
// DialogDriver.cpp does): NAME.request with the window's place, taken away once photographed.
void MaybePhotograph(HWND window, const char* name) {
    const std::string folder = Env("TAMBERLOW_SCREENSHOTS");
    if (folder.empty()) return;
    RECT rect;
    GetWindowRect(window, &rect);
    const std::wstring request = WinePath(folder) + L"\\" + Wide(name) + L".request";
    {
        std::ofstream out(request.c_str());
        out << (rect.right - rect.left) << 'x' << (rect.bottom - rect.top) << '+' << rect.left
            << '+' << rect.top << '\n';
    }
    EXPECT_TRUE(WaitFor([&] { return GetFileAttributesW(request.c_str()) == INVALID_FILE_ATTRIBUTES; },
                        10s))
        << "nobody took the picture " << name;
}

// ---- the stand-in adapter library and its device list -----------------------------------------

std::wstring SystemLibraryPath() {
    wchar_t directory[MAX_PATH];
    const UINT length = GetSystemDirectoryW(directory, MAX_PATH);
    return std::wstring(directory, length) + L"\\FTD2XX.dll";
}

std::wstring Folder() {
    wchar_t path[MAX_PATH];
    std::wstring here(path, GetModuleFileNameW(nullptr, path, MAX_PATH));
    return here.substr(0, here.find_last_of(L'\\'));
}

// The stand-in FTD2XX.dll as the system's, and a device list that the test rewrites as
// adapters are plugged in and pulled out; a folder of the test's own for the job.
class Bench {
public:
    Bench() {
        m_bInstalled = CopyFileW((Folder() + L"\\FTD2XX.dll").c_str(), SystemLibraryPath().c_str(),
                                 FALSE) != FALSE;
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        m_folder = std::wstring(temp) + L"스테이션 작업대-" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(m_folder.c_str(), nullptr);
        SetDevices({});
        SetEnvironmentVariableW(L"FAKE_FTD2XX_DEVICES", (m_folder + L"\\devices").c_str());
    }
    ~Bench() {
        DeleteFileW(SystemLibraryPath().c_str());
        for (const wchar_t* name : {L"devices", L"job.txt", L"slots.txt", L"records.jsonl",
                                    L"fixture.slots", L"fixture.slots.new"}) {
            DeleteFileW((m_folder + L"\\" + name).c_str());
        }
        RemoveDirectoryW(m_folder.c_str());
    }
    bool Installed() const { return m_bInstalled; }
    std::wstring Path(const wchar_t* name) const { return m_folder + L"\\" + name; }

    struct Device {
        unsigned location;
        std::string serial;
        int com;
    };
    // The adapters plugged in now (the stand-in reads the list again at every call).
    void SetDevices(const std::vector<Device>& devices) {
        std::ofstream out(Path(L"devices").c_str(), std::ios::trunc);
        for (const Device& device : devices) {
            char line[64];
            std::snprintf(line, sizeof line, "%x %s %d\n", device.location, device.serial.c_str(),
                          device.com);
            out << line;
        }
    }

    // A job: the image, its hash, the slot names ("LOCATION NAME" lines) and a record file.
    std::wstring WriteJob(const std::string& slotNames, const std::string& operatorName) {
        std::ofstream(Path(L"slots.txt").c_str()) << slotNames;
        std::ofstream job(Path(L"job.txt").c_str());
        job << "# the line's job\n"
            << "image = " << Utf8(WinePath(Env("TAMBERLOW_IMAGE"))) << "\n"
            << "sha256 = " << Env("TAMBERLOW_IMAGE_SHA256") << "\n"
            << "slot-names = slots.txt\n"
            << "record = records.jsonl\n"
            << "operator = " << operatorName << "\n";
        return Path(L"job.txt");
    }

    std::vector<std::string> RecordLines() const {
        std::ifstream in(Path(L"records.jsonl").c_str());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    bool m_bInstalled = false;
    std::wstring m_folder;
};

// ---- the station ------------------------------------------------------------------------------

struct TileSeen {
    std::string title, serial, state, message, detail, label, time, colourClass, colour;
    bool bar = false;
    int percent = 0;
    std::string Describe() const {
        return title + " [" + colourClass + "/" + colour + "] " + state + " | " + message +
               " | " + detail + (bar ? " | bar " + std::to_string(percent) : "");
    }
};

class Station {
public:
    // `windowClass`: the main window waited for (naming mode's is "TamberlowNaming");
    // nullptr: none (a program that only shows a box).
    explicit Station(const std::wstring& arguments,
                     const wchar_t* windowClass = L"TamberlowStation")
        : m_windowClass(windowClass != nullptr ? windowClass : L"") {
        std::wstring command = L"\"" + WinePath(Env("TAMBERLOW_STATION")) + L"\" " + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        m_bStarted = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                    nullptr, &startup, &m_process) != FALSE;
        if (m_bStarted && windowClass != nullptr) {
            WaitForInputIdle(m_process.hProcess, 10000);
            WaitFor([this] { return (m_hWnd = FindMainWindow()) != nullptr; }, 40s);
        }
        if (m_hWnd != nullptr) {
            // The first click into a fresh desktop only activates: made on the caption.
            std::this_thread::sleep_for(500ms);
            Activate();
        }
    }
    ~Station() {
        if (!m_bStarted) return;
        if (WaitForSingleObject(m_process.hProcess, 0) == WAIT_TIMEOUT) {
            TerminateProcess(m_process.hProcess, 1);
            WaitForSingleObject(m_process.hProcess, 5000);
        }
        CloseHandle(m_process.hThread);
        CloseHandle(m_process.hProcess);
    }

    HWND Window() const { return m_hWnd; }
    HANDLE Process() const { return m_process.hProcess; }
    // The main window of a program that showed something else first (a chooser).
    bool WaitForWindow(const wchar_t* windowClass, std::chrono::milliseconds timeout) {
        m_windowClass = windowClass;
        return WaitFor([this] { return (m_hWnd = FindMainWindow()) != nullptr; }, timeout);
    }
    std::wstring Text(int id) const { return TextOf(GetDlgItem(m_hWnd, id)); }

    bool Ended(std::chrono::milliseconds timeout) const {
        return WaitForSingleObject(m_process.hProcess, static_cast<DWORD>(timeout.count())) ==
               WAIT_OBJECT_0;
    }
    DWORD ExitCode() const {
        DWORD code = 0;
        GetExitCodeProcess(m_process.hProcess, &code);
        return code;
    }

    int TileCount() const {
        int count = 0;
        while (GetDlgItem(m_hWnd, kIdFirstTile + kTileIdStep * count) != nullptr) ++count;
        return count;
    }
    HWND TileWindow(int k) const { return GetDlgItem(m_hWnd, kIdFirstTile + kTileIdStep * k); }

    TileSeen Tile(int k) const {
        const HWND tile = TileWindow(k);
        TileSeen seen;
        if (tile == nullptr) return seen;
        const auto part = [&](int id) { return Utf8(TextOf(GetDlgItem(tile, id))); };
        seen.title = part(kTitle);
        seen.serial = part(kSerial);
        seen.state = part(kState);
        seen.message = part(kMessage);
        seen.detail = part(kDetail);
        seen.label = part(kLabel);
        seen.time = part(kTime);
        seen.colourClass = part(kColour);
        seen.colour = ColourSeen(tile);
        const HWND bar = GetDlgItem(tile, kBar);
        seen.bar = IsWindowVisible(bar) != FALSE;
        DWORD_PTR position = 0;
        SendMessageTimeoutW(bar, 0x0408 /*PBM_GETPOS*/, 0, 0, SMTO_BLOCK, 2000, &position);
        seen.percent = static_cast<int>(position);
        return seen;
    }

    // The tile titled `title`, as shown now; an empty one when there is none.
    TileSeen TileTitled(const std::string& title) const {
        for (int k = 0; k < TileCount(); ++k) {
            if (Utf8(TextOf(TileWindow(k))) == title) return Tile(k);
        }
        return {};
    }

    // Waits until the tile titled `title` says `state` in a word, and shows it in `colour`.
    TileSeen WaitForTile(const std::string& title, const std::string& state,
                         const std::string& colour, std::chrono::milliseconds timeout = 60s) const {
        TileSeen seen;
        const bool came = WaitFor([&] {
            seen = TileTitled(title);
            return seen.state == state && seen.colourClass == colour && seen.colour == colour;
        }, timeout);
        EXPECT_TRUE(came) << "tile " << title << " never showed " << state << " in " << colour
                          << "; it shows: " << seen.Describe();
        return seen;
    }

    // Counter captions to values, as shown.
    std::map<std::string, std::string> Counters() const {
        std::map<std::string, std::string> counters;
        for (int i = 0; GetDlgItem(m_hWnd, kIdCounterCaption + i) != nullptr; ++i) {
            counters[Utf8(Text(kIdCounterCaption + i))] = Utf8(Text(kIdCounterValue + i));
        }
        return counters;
    }

    // Presses "다시 쓰기" with the mouse: a click the window must take, which shows in a
    // tile starting to write; a click that Wine lost is made again.
    void ClickFlashAgain() {
        for (int attempt = 0; attempt < 3; ++attempt) {
            Activate();
            ClickAt(GetDlgItem(m_hWnd, kIdFlashAgain));
            if (WaitFor([&] {
                    for (int k = 0; k < TileCount(); ++k) {
                        if (Tile(k).bar) return true;
                    }
                    return false;
                }, 3s)) {
                return;
            }
        }
        ADD_FAILURE() << "the window took no click on 다시 쓰기";
    }

    void Activate() {
        for (int attempt = 0; attempt < 3 && GetForegroundWindow() != m_hWnd; ++attempt) {
            RECT rect;
            GetWindowRect(m_hWnd, &rect);
            ClickAt(rect.left + 60, rect.top + GetSystemMetrics(SM_CYCAPTION) / 2 + 2);
            SetForegroundWindow(m_hWnd);
            WaitFor([this] { return GetForegroundWindow() == m_hWnd; }, 1s);
        }
    }

    // A box the station shows (class #32770, its process), once painted.
    HWND WaitForBox(std::chrono::milliseconds timeout) const {
        HWND found = nullptr;
        WaitFor([&] {
            struct Search {
                DWORD process;
                HWND found;
            } search{m_process.dwProcessId, nullptr};
            EnumWindows([](HWND window, LPARAM param) -> BOOL {
                auto* s = reinterpret_cast<Search*>(param);
                DWORD process = 0;
                GetWindowThreadProcessId(window, &process);
                if (process == s->process && IsWindowVisible(window) && ClassOf(window) == L"#32770") {
                    s->found = window;
                    return FALSE;
                }
                return TRUE;
            }, reinterpret_cast<LPARAM>(&search));
            return (found = search.found) != nullptr;
        }, timeout);
        if (found != nullptr) std::this_thread::sleep_for(300ms);
        return found;
    }

private:
    HWND FindMainWindow() const {
        HWND window = nullptr;
        while ((window = FindWindowExW(nullptr, window, m_windowClass.c_str(), nullptr)) != nullptr) {
            DWORD process = 0;
            GetWindowThreadProcessId(window, &process);
            if (process == m_process.dwProcessId && IsWindowVisible(window)) return window;
        }
        return nullptr;
    }

    std::wstring m_windowClass;
    PROCESS_INFORMATION m_process{};
    bool m_bStarted = false;
    HWND m_hWnd = nullptr;
};

// The text of a box's static that is not its icon.
std::wstring BoxText(HWND box) {
    for (HWND child = GetWindow(box, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        if (ClassOf(child) == L"Static" && (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) != SS_ICON &&
            !TextOf(child).empty()) {
            return TextOf(child);
        }
    }
    return {};
}

bool IsAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

std::vector<int> Values(const std::string& unixPath) {
    std::ifstream file(WinePath(unixPath).c_str());
    std::vector<int> values;
    std::string token;
    while (file >> token) values.push_back(std::stoi(token, nullptr, 16));
    return values;
}

std::string Grouped(std::size_t value) {
    std::string digits = std::to_string(value), text;
    for (std::size_t k = 0; k < digits.size(); ++k) {
        if (k > 0 && (digits.size() - k) % 3 == 0) text += ',';
        text += digits[k];
    }
    return text;
}

int Count(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(part) != std::string::npos;
    }));
}

// A file's bytes, as they are on the disk; nullopt when it is not there.
std::optional<std::string> FileText(const std::wstring& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A slot names file's entries ("LOCATION\tNAME"), without its comments.
std::vector<std::string> Entries(const std::string& text) {
    std::vector<std::string> entries;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') entries.push_back(line);
    }
    return entries;
}

// ---- the production line's day ------------------------------------------------------------------

// Four fixture positions named 1, 2, 3 and 10: board 2 rejects a block four times, board 3
// is pulled out once written; then "다시 쓰기" and Enter flash the idle slots again.
TEST(Station, BoardsWrittenOneFailingOnePulledOut) {
    const std::vector<int> ports = BoardPorts();
    ASSERT_EQ(ports.size(), 4u) << "TAMBERLOW_BOARD_PORTS";
    Bench bench;
    ASSERT_TRUE(bench.Installed());
    // Listed as the fixture numbers them, not in the order they are plugged in.
    const std::wstring job = bench.WriteJob(
        "# fixture A\n0x1110 10\n0x1101 1\n0x1103 3\n0x1102 2\n", "김민지");
    Station station(L"--job \"" + job + L"\"");
    ASSERT_NE(station.Window(), nullptr) << "no station window";

    // The job, locked: the image's name, size, hash and the operator; no slot yet.
    const std::string jobLine = Utf8(station.Text(kIdJob));
    const std::string sha256 = Env("TAMBERLOW_IMAGE_SHA256");
    std::string imageName = Env("TAMBERLOW_IMAGE");
    imageName = imageName.substr(imageName.find_last_of('/') + 1);
    const std::vector<int> image = Values(Env("TAMBERLOW_IMAGE"));
    EXPECT_NE(jobLine.find(imageName), std::string::npos) << jobLine;
    EXPECT_NE(jobLine.find(Grouped(image.size())), std::string::npos) << jobLine;
    EXPECT_NE(jobLine.find(sha256.substr(0, 12)), std::string::npos) << jobLine;
    EXPECT_EQ(jobLine.find(sha256.substr(0, 13)), std::string::npos) << "12 hex digits only";
    EXPECT_NE(jobLine.find("김민지"), std::string::npos) << jobLine;
    EXPECT_EQ(station.TileCount(), 0);
    EXPECT_EQ(Utf8(station.Text(kIdNote)), "어댑터를 꽂으십시오");

    bench.SetDevices({{0x1102, "FT0002", ports[1]},
                      {0x1110, "FT0010", ports[3]},
                      {0x1101, "FT0001", ports[0]},
                      {0x1103, "FT0003", ports[2]}});
    ASSERT_TRUE(WaitFor([&] { return station.TileCount() == 4; }, 10s));
    // Ordered by name as the fixture counts: 10 after 3.
    std::vector<std::string> titles;
    for (int k = 0; k < 4; ++k) titles.push_back(station.Tile(k).title);
    EXPECT_EQ(titles, (std::vector<std::string>{"1", "2", "3", "10"}));
    EXPECT_EQ(station.TileTitled("2").serial, "FT0002");

    // Writing: blue, with a bar that moves.
    TileSeen writing;
    int firstPercent = -1;
    ASSERT_TRUE(WaitFor([&] {
        writing = station.TileTitled("10");
        if (writing.bar && firstPercent < 0 && writing.percent > 0) firstPercent = writing.percent;
        return writing.bar && firstPercent >= 0 && writing.percent > firstPercent &&
               writing.percent < 100;
    }, 30s)) << writing.Describe();
    EXPECT_EQ(writing.colourClass, "blue");
    EXPECT_EQ(writing.colour, "blue");
    EXPECT_EQ(writing.state.rfind("쓰는 중 ", 0), 0u) << writing.state;
    EXPECT_EQ(writing.state.substr(writing.state.size() - 2), " %") << writing.state;
    MaybePhotograph(station.Window(), "screenshot-windows-station-writing");

    // Written, failed: the word and the symbol say it, not the colour alone.
    for (const char* title : {"1", "3", "10"}) {
        const TileSeen written = station.WaitForTile(title, "✔ 완료", "green");
        EXPECT_FALSE(written.bar) << title;
        EXPECT_TRUE(written.message.empty()) << written.Describe();
    }
    const TileSeen failed = station.WaitForTile("2", "✖ 실패", "red");
    EXPECT_EQ(failed.message, "CRC 에러. 파일이 손상되었습니다.");
    EXPECT_FALSE(failed.detail.empty());
    EXPECT_TRUE(IsAscii(failed.detail)) << "the detail is English: " << failed.detail;
    EXPECT_FALSE(failed.time.empty());
    EXPECT_TRUE(WaitFor([&] {
        const auto counters = station.Counters();
        return counters.at("완료") == "3" && counters.at("실패") == "1";
    }, 5s));
    EXPECT_EQ(station.Counters().at("수율"), "75.0 %");
    EXPECT_EQ(Values(Env("TAMBERLOW_RECORDS") + "/COM" + std::to_string(ports[3]) + ".hex"), image)
        << "board 10 received the image byte for byte";
    MaybePhotograph(station.Window(), "screenshot-windows-station");

    // Board 3 pulled out: its tile is an empty place until the next board comes.
    bench.SetDevices({{0x1102, "FT0002", ports[1]},
                      {0x1110, "FT0010", ports[3]},
                      {0x1101, "FT0001", ports[0]}});
    const TileSeen gone = station.WaitForTile("3", "빈 자리", "empty", 10s);
    EXPECT_TRUE(gone.message.empty()) << gone.Describe();

    // "다시 쓰기": every idle slot whose adapter is there is flashed again (board 2 takes
    // its image this time); the one pulled out is not.
    station.ClickFlashAgain();
    station.WaitForTile("2", "✔ 완료", "green");
    EXPECT_TRUE(WaitFor([&] { return station.Counters().at("완료") == "6"; }, 60s))
        << station.TileTitled("1").Describe();
    EXPECT_EQ(station.Counters().at("실패"), "1") << "a failure stays counted";
    EXPECT_EQ(station.TileTitled("3").state, "빈 자리");

    // Enter does the same, whatever has the focus.
    station.Activate();
    PressKey(VK_RETURN);
    EXPECT_TRUE(WaitFor([&] { return station.Counters().at("완료") == "9"; }, 60s))
        << station.TileTitled("1").Describe();

    // Nothing is writing: the window closes without a question, as Ctrl-C ends the station.
    PostMessageW(station.Window(), WM_CLOSE, 0, 0);
    ASSERT_TRUE(station.Ended(20s)) << "the station did not end";
    EXPECT_EQ(station.WaitForBox(0ms), nullptr);
    EXPECT_EQ(station.ExitCode(), 1u) << "boards failed: the station's exit code says so";

    // Every attempt in the record, with the slot's location and its fixture name.
    const std::vector<std::string> records = bench.RecordLines();
    EXPECT_EQ(records.size(), 10u);
    EXPECT_EQ(Count(records, "\"outcome\":\"written\""), 9);
    EXPECT_EQ(Count(records, "\"slot\":\"0x1102\""), 3);
    EXPECT_EQ(Count(records, "\"slot_name\":\"2\""), 3);
    EXPECT_EQ(Count(records, "\"slot_name\":\"3\""), 1) << "pulled out: flashed once";
    EXPECT_EQ(Count(records, "\"operator\":\"김민지\""), 10);
}

// With --scan a board waits for its label; a scanner types the label and Enter into the
// window, and the board starts with it (a label too long is refused whole, on the tile). A close while it is being written asks first; "no"
// goes on writing, "yes" ends the station as Ctrl-C does: the board interrupted and
// recorded so, with its label.
TEST(Station, ScannedLabelAndClosingWhileWriting) {
    const std::vector<int> ports = BoardPorts();
    ASSERT_EQ(ports.size(), 1u) << "TAMBERLOW_BOARD_PORTS";
    Bench bench;
    ASSERT_TRUE(bench.Installed());
    const std::wstring job = bench.WriteJob("0x2131 1\n", "Kim");
    Station station(L"--scan --job \"" + job + L"\"");
    ASSERT_NE(station.Window(), nullptr);
    bench.SetDevices({{0x2131, "FT0001", ports[0]}});
    const TileSeen waiting = station.WaitForTile("1", "대기", "grey", 20s);
    EXPECT_EQ(waiting.message, "라벨을 스캔하십시오");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(station.TileTitled("1").state, "대기") << "no label, no start";

    station.Activate();
    // 140 characters: more than a label may have. The window passes the whole line on, and
    // the station refuses it whole, on the tile; nothing starts under a part of it.
    TypeText(std::wstring(140, L'7'));
    PressKey(VK_RETURN);
    ASSERT_TRUE(WaitFor([&] {
        return station.TileTitled("1").message == "라벨이 너무 깁니다 (128자까지). 다시 스캔하십시오";
    }, 20s)) << "the label too long was not refused on the tile: " << station.TileTitled("1").Describe();
    EXPECT_EQ(station.TileTitled("1").state, "대기");

    TypeText(L"SN-0042");
    PressKey(VK_RETURN);
    ASSERT_TRUE(WaitFor([&] { return station.TileTitled("1").bar; }, 20s))
        << station.TileTitled("1").Describe();
    EXPECT_EQ(station.TileTitled("1").label, "SN-0042");

    PostMessageW(station.Window(), WM_CLOSE, 0, 0);
    HWND box = station.WaitForBox(10s);
    ASSERT_NE(box, nullptr) << "no question";
    EXPECT_EQ(Utf8(BoxText(box)), "보드를 쓰는 중입니다. 닫으면 쓰기가 중단됩니다. 닫으시겠습니까?");
    EXPECT_EQ(GetWindow(box, GW_OWNER), station.Window());
    PostMessageW(box, WM_COMMAND, IDNO, 0);
    ASSERT_TRUE(WaitFor([&] { return !IsWindow(box); }, 5s));
    const int percent = station.TileTitled("1").percent;
    EXPECT_TRUE(WaitFor([&] { return station.TileTitled("1").percent > percent; }, 10s))
        << "still writing after no";
    EXPECT_FALSE(station.Ended(0ms));

    PostMessageW(station.Window(), WM_CLOSE, 0, 0);
    box = station.WaitForBox(10s);
    ASSERT_NE(box, nullptr) << "no question the second time";
    PostMessageW(box, WM_COMMAND, IDYES, 0);
    // The board ends interrupted (under Wine the pending read first runs to its time-out).
    ASSERT_TRUE(station.Ended(30s));
    EXPECT_EQ(station.ExitCode(), 130u);
    const std::vector<std::string> records = bench.RecordLines();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("\"outcome\":\"cancelled\",\"exit_code\":130"), std::string::npos)
        << records[0];
    EXPECT_NE(records[0].find("\"label\":\"SN-0042\""), std::string::npos) << records[0];
}

// Sixteen positions fit the screen, each tile readable; an idle station costs next to no
// processor time.
TEST(Station, SixteenSlotsFitTheScreen) {
    const std::vector<int> ports = BoardPorts();
    ASSERT_EQ(ports.size(), 16u) << "TAMBERLOW_BOARD_PORTS";
    Bench bench;
    ASSERT_TRUE(bench.Installed());
    std::string names;
    std::vector<Bench::Device> devices;
    for (int k = 0; k < 16; ++k) {
        const unsigned location = 0x3001 + static_cast<unsigned>(k);
        char line[32];
        std::snprintf(line, sizeof line, "0x%04X %d\n", location, k + 1);  // as the library says it
        names += line;
        devices.push_back({location, "FT10" + std::to_string(10 + k), ports[static_cast<std::size_t>(k)]});
    }
    const std::wstring job = bench.WriteJob(names, "Kim");
    Station station(L"--job \"" + job + L"\"");
    ASSERT_NE(station.Window(), nullptr);
    bench.SetDevices(devices);
    ASSERT_TRUE(WaitFor([&] { return station.TileCount() == 16; }, 15s));

    RECT client;
    GetClientRect(station.Window(), &client);
    MapWindowPoints(station.Window(), nullptr, reinterpret_cast<POINT*>(&client), 2);
    std::vector<RECT> tiles;
    for (int k = 0; k < 16; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(station.Tile(k).title, std::to_string(k + 1));
        RECT tile;
        GetWindowRect(station.TileWindow(k), &tile);
        EXPECT_TRUE(tile.left >= client.left && tile.top >= client.top &&
                    tile.right <= client.right && tile.bottom <= client.bottom)
            << "tile inside the window";
        EXPECT_GE(tile.right - tile.left, 180);
        EXPECT_GE(tile.bottom - tile.top, 100);
        for (const RECT& other : tiles) {
            RECT both;
            EXPECT_FALSE(IntersectRect(&both, &tile, &other)) << "tiles overlap";
        }
        tiles.push_back(tile);
    }

    // Written (one of them rejects a block four times), then idle.
    for (int k = 1; k <= 16; ++k) {
        const std::string title = std::to_string(k);
        if (k == 7) {
            station.WaitForTile(title, "✖ 실패", "red", 90s);
        } else {
            station.WaitForTile(title, "✔ 완료", "green", 90s);
        }
    }
    MaybePhotograph(station.Window(), "screenshot-windows-station-16");

    // Idle, the window and the station take under 1 % of a core.
    FILETIME created, exited, kernelBefore, userBefore, kernelAfter, userAfter;
    GetProcessTimes(station.Process(), &created, &exited, &kernelBefore, &userBefore);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10s);
    GetProcessTimes(station.Process(), &created, &exited, &kernelAfter, &userAfter);
    const auto ticks = [](const FILETIME& t) {
        return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    const double cpuMs = static_cast<double>(ticks(kernelAfter) - ticks(kernelBefore) +
                                             ticks(userAfter) - ticks(userBefore)) / 10000.0;
    const double wallMs = std::chrono::duration<double, std::milli>(
                              std::chrono::steady_clock::now() - start).count();
    std::printf("idle with 16 slots: %.0f ms of processor time in %.0f ms (%.2f %% of a core)\n",
                cpuMs, wallMs, 100.0 * cpuMs / wallMs);
    EXPECT_LT(cpuMs / wallMs, 0.01);
    PostMessageW(station.Window(), WM_CLOSE, 0, 0);
    EXPECT_TRUE(station.Ended(20s));
}

// ---- naming mode ----------------------------------------------------------------------------------

std::string Prompt(int position) {
    return "슬롯 " + std::to_string(position) + "에 어댑터를 꽂으십시오";
}

std::wstring NamingArguments(const std::wstring& file) {
    return L"--name-slots \"" + file + L"\"";
}

// Presses naming's OK with the mouse: a click the window must take, which shows in the
// program ending or a box; a click that Wine lost is made again.
bool ClickOk(Station& naming) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        naming.Activate();
        ClickAt(GetDlgItem(naming.Window(), kIdNamingOk));
        if (WaitFor([&] { return naming.Ended(0ms) || naming.WaitForBox(0ms) != nullptr; }, 3s)) {
            return true;
        }
    }
    return false;
}

// Each adapter that appears at a new location takes the position asked for; one plugged in
// before naming began, one pulled out, and one at a location named already take none. The
// file holds the names given after each step; OK ends naming, and a station over the file
// shows the fixture's name on the slot's tile.
TEST(Naming, EachNewLocationTakesThePositionAskedFor) {
    Bench bench;
    ASSERT_TRUE(bench.Installed());
    const Bench::Device before{0x4109, "FT0009", 79};
    bench.SetDevices({before});
    const std::wstring file = bench.Path(L"fixture.slots");
    Station naming(NamingArguments(file), L"TamberlowNaming");
    ASSERT_NE(naming.Window(), nullptr) << "no naming window";
    EXPECT_EQ(Utf8(TextOf(naming.Window())), "Tamberlow 스테이션: 슬롯 이름 정하기");
    EXPECT_EQ(Utf8(naming.Text(kIdNamingPrompt)), Prompt(1));

    const Bench::Device a{0x4101, "FT0001", 71}, b{0x4102, "FT0002", 72},
        another{0x4101, "FT0011", 73}, c{0x4103, "FT0003", 74};
    struct Step {
        const char* what;
        std::vector<Bench::Device> devices;
        std::string prompt, notice;
        std::vector<std::string> file;  // the entries the file holds after the step
    };
    const std::vector<std::string> one = {"0x4101\t1"}, two = {"0x4101\t1", "0x4102\t2"};
    const std::vector<Step> steps = {
        {"a at 0x4101", {before, a}, Prompt(2), "", one},
        {"b at 0x4102", {before, a, b}, Prompt(3), "", two},
        {"a pulled out", {before, b}, Prompt(3), "", two},
        {"another adapter at 0x4101", {before, b, another}, Prompt(3),
         "0x4101: 이 위치는 이미 슬롯 1입니다", two},
        {"c at 0x4103", {before, b, another, c}, Prompt(4), "",
         {"0x4101\t1", "0x4102\t2", "0x4103\t3"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        bench.SetDevices(step.devices);
        std::string prompt, notice;
        const auto shows = [&] {
            prompt = Utf8(naming.Text(kIdNamingPrompt));
            notice = Utf8(naming.Text(kIdNamingNotice));
            return prompt == step.prompt && notice == step.notice;
        };
        EXPECT_TRUE(WaitFor(shows, 10s)) << prompt << " | " << notice;
        // The device list is read every 500 ms: a change still to come shows by now.
        std::this_thread::sleep_for(1500ms);
        EXPECT_TRUE(shows()) << prompt << " | " << notice;
        const std::optional<std::string> held = FileText(file);
        ASSERT_TRUE(held) << "not written after a position was named";
        EXPECT_EQ(Entries(*held), step.file);
        if (!step.notice.empty()) MaybePhotograph(naming.Window(), "screenshot-windows-naming");
    }
    EXPECT_EQ(Utf8(naming.Text(kIdNamingList)), "1  ←  0x4101\r\n2  ←  0x4102\r\n3  ←  0x4103\r\n");
    EXPECT_EQ(Utf8(naming.Text(kIdNamingWritten)), "Written: 3 slots named in this file.");

    ASSERT_TRUE(ClickOk(naming)) << "the window took no click on OK";
    ASSERT_TRUE(naming.Ended(10s)) << "OK did not end naming";
    EXPECT_EQ(naming.ExitCode(), 0u);
    const std::optional<std::string> written = FileText(file);
    ASSERT_TRUE(written) << "no file";
    EXPECT_EQ(Entries(*written), (std::vector<std::string>{"0x4101\t1", "0x4102\t2", "0x4103\t3"}));

    bench.SetDevices({});
    Station station(L"--slot-names \"" + file + L"\" \"" + WinePath(Env("TAMBERLOW_IMAGE")) + L"\"");
    ASSERT_NE(station.Window(), nullptr) << "no station window";
    bench.SetDevices({b});
    ASSERT_TRUE(WaitFor([&] { return station.TileCount() == 1; }, 10s));
    EXPECT_EQ(station.Tile(0).title, "2") << "0x4102 is position 2";
    PostMessageW(station.Window(), WM_CLOSE, 0, 0);
    if (const HWND box = station.WaitForBox(2s)) PostMessageW(box, WM_COMMAND, IDYES, 0);
    EXPECT_TRUE(station.Ended(30s));
}

// Once every position (32) is named the file is written at once; adapters after that
// change nothing, and OK (here Enter) only ends naming.
TEST(Naming, EveryPositionNamedWritesTheFile) {
    Bench bench;
    ASSERT_TRUE(bench.Installed());
    const std::wstring file = bench.Path(L"fixture.slots");
    Station naming(NamingArguments(file), L"TamberlowNaming");
    ASSERT_NE(naming.Window(), nullptr) << "no naming window";
    std::vector<Bench::Device> devices;
    std::vector<std::string> expected;
    for (int k = 0; k < 32; ++k) {
        const unsigned location = 0x5001 + static_cast<unsigned>(k);
        devices.push_back({location, "FT20" + std::to_string(10 + k), 100 + k});
        char entry[32];
        std::snprintf(entry, sizeof entry, "0x%X\t%d", location, k + 1);
        expected.push_back(entry);
    }
    bench.SetDevices(devices);
    ASSERT_TRUE(WaitFor([&] {
        return Utf8(naming.Text(kIdNamingPrompt)) == "모든 슬롯의 이름을 정했습니다.";
    }, 20s)) << Utf8(naming.Text(kIdNamingPrompt));
    const std::optional<std::string> written = FileText(file);
    ASSERT_TRUE(written) << "not written when every position was named";
    EXPECT_EQ(Entries(*written), expected);
    EXPECT_EQ(Utf8(naming.Text(kIdNamingWritten)).rfind("Written", 0), 0u)
        << Utf8(naming.Text(kIdNamingWritten));

    devices.push_back({0x5101, "FT2099", 199});
    bench.SetDevices(devices);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(FileText(file), written);
    EXPECT_EQ(Utf8(naming.Text(kIdNamingNotice)), "");

    naming.Activate();
    PressKey(VK_RETURN);
    ASSERT_TRUE(naming.Ended(10s)) << "Enter did not press OK";
    EXPECT_EQ(naming.ExitCode(), 0u);
    EXPECT_EQ(FileText(file), written);
}

// Closing ends naming at any time: closed before the first adapter, a good file stays as it
// was, byte for byte; closed after one, the file holds that one name (it was written then).
TEST(Naming, ClosingKeepsWhatWasNamed) {
    Bench bench;
    ASSERT_TRUE(bench.Installed());
    const std::wstring file = bench.Path(L"fixture.slots");
    const std::string good = "# fixture A\r\n0x6001 1\r\n0x6002 2\r\n";
    std::ofstream(file.c_str(), std::ios::binary) << good;
    {
        SCOPED_TRACE("closed before any adapter");
        Station naming(NamingArguments(file), L"TamberlowNaming");
        ASSERT_NE(naming.Window(), nullptr) << "no naming window";
        EXPECT_EQ(Utf8(naming.Text(kIdNamingWritten)), "Nothing named yet: the file is as it was.");
        PostMessageW(naming.Window(), WM_CLOSE, 0, 0);
        ASSERT_TRUE(naming.Ended(10s)) << "the close did not end naming";
        EXPECT_EQ(naming.ExitCode(), 0u);
        EXPECT_EQ(FileText(file), good);
    }
    {
        SCOPED_TRACE("closed after one adapter");
        Station naming(NamingArguments(file), L"TamberlowNaming");
        ASSERT_NE(naming.Window(), nullptr) << "no naming window";
        bench.SetDevices({{0x6009, "FT0009", 81}});
        ASSERT_TRUE(WaitFor([&] { return Utf8(naming.Text(kIdNamingPrompt)) == Prompt(2); }, 10s));
        PostMessageW(naming.Window(), WM_CLOSE, 0, 0);
        ASSERT_TRUE(naming.Ended(10s)) << "the close did not end naming";
        EXPECT_EQ(naming.ExitCode(), 0u);
        const std::optional<std::string> written = FileText(file);
        ASSERT_TRUE(written);
        EXPECT_EQ(Entries(*written), (std::vector<std::string>{"0x6009\t1"}));
    }
    WIN32_FIND_DATAW found;
    const HANDLE left = FindFirstFileW((file + L".*.part").c_str(), &found);
    EXPECT_EQ(left, INVALID_HANDLE_VALUE) << "a temporary file left beside the names";
    if (left != INVALID_HANDLE_VALUE) {
        FindClose(left);
    }
}

// What cannot be done is said in a box: adapters that cannot be watched (no FTD2XX.dll)
// before any window; a file that cannot be written when a position is named, the window
// staying with the names given so that OK can try again.
TEST(Naming, FailuresAreSaidInABox) {
    {
        SCOPED_TRACE("no FTD2XX.dll");
        DeleteFileW(SystemLibraryPath().c_str());
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        const std::wstring file = std::wstring(temp) + L"tamberlow-unwatched.slots";
        Station naming(NamingArguments(file), nullptr);
        const HWND box = naming.WaitForBox(20s);
        ASSERT_NE(box, nullptr) << "no box";
        const std::string text = Utf8(BoxText(box));
        EXPECT_EQ(text.rfind("USB 시리얼 포트에 문제가 있습니다\n", 0), 0u) << text;
        EXPECT_NE(text.find("FTD2XX.dll"), std::string::npos) << text;
        PostMessageW(box, WM_COMMAND, IDOK, 0);
        ASSERT_TRUE(naming.Ended(10s));
        EXPECT_EQ(naming.ExitCode(), 3u);
        EXPECT_FALSE(FileText(file));
    }
    {
        SCOPED_TRACE("a folder that is not there");
        Bench bench;
        ASSERT_TRUE(bench.Installed());
        const std::wstring file = bench.Path(L"missing\\fixture.slots");
        Station naming(NamingArguments(file), L"TamberlowNaming");
        ASSERT_NE(naming.Window(), nullptr) << "no naming window";
        bench.SetDevices({{0x7001, "FT0001", 91}});
        const HWND box = naming.WaitForBox(10s);
        ASSERT_NE(box, nullptr) << "no box";
        EXPECT_EQ(GetWindow(box, GW_OWNER), naming.Window());
        const std::string text = Utf8(BoxText(box));
        EXPECT_NE(text.find("could not be written"), std::string::npos) << text;
        EXPECT_NE(text.find("missing\\fixture.slots: cannot write it"), std::string::npos) << text;
        PostMessageW(box, WM_COMMAND, IDOK, 0);
        ASSERT_TRUE(WaitFor([&] { return !IsWindow(box); }, 5s));
        EXPECT_FALSE(naming.Ended(500ms)) << "the names given are kept for another try";
        EXPECT_EQ(Utf8(naming.Text(kIdNamingPrompt)), Prompt(2));
        EXPECT_NE(Utf8(naming.Text(kIdNamingNotice)).find("cannot write it"), std::string::npos);
        EXPECT_EQ(Utf8(naming.Text(kIdNamingWritten)), "1 slot named, not written: OK tries again.");
        // OK tries again: the folder is still not there, so the box comes again.
        ASSERT_TRUE(ClickOk(naming)) << "the window took no click on OK";
        const HWND again = naming.WaitForBox(10s);
        ASSERT_NE(again, nullptr) << "OK did not try again";
        PostMessageW(again, WM_COMMAND, IDOK, 0);
        ASSERT_TRUE(WaitFor([&] { return !IsWindow(again); }, 5s));
        PostMessageW(naming.Window(), WM_CLOSE, 0, 0);
        ASSERT_TRUE(naming.Ended(10s));
        EXPECT_EQ(naming.ExitCode(), 2u);
    }
}

// The chooser's name box (edt1 in the old style, cmb13 in Explorer's) set to `path`, and OK.
void Choose(HWND chooser, const std::wstring& path) {
    int named = 0;
    for (const int id : {0x480, 0x47c}) {
        named += SetDlgItemTextW(chooser, id, path.c_str()) != FALSE ? 1 : 0;
    }
    ASSERT_GT(named, 0) << "no name box in the chooser";
    PostMessageW(chooser, WM_COMMAND, IDOK, 0);
}

// Started with nothing to run (a double-click in Explorer), the station asks for the job or
// the flash file; the one chosen is run in the window, and a cancel ends the program. A job
// is known by what it says, whatever its name: the zip's README names it job.txt. The bench
// folder is Korean, as is the prefix's user.
TEST(Start, NothingToRunAsksForAJobOrAFile) {
    Bench bench;
    ASSERT_TRUE(bench.Installed());
    {
        SCOPED_TRACE("cancelled");
        Station station(L"", nullptr);
        const HWND chooser = station.WaitForBox(20s);
        ASSERT_NE(chooser, nullptr) << "no chooser";
        EXPECT_EQ(Utf8(TextOf(chooser)), "Tamberlow 스테이션");
        PostMessageW(chooser, WM_COMMAND, IDCANCEL, 0);
        ASSERT_TRUE(station.Ended(10s));
        EXPECT_EQ(station.ExitCode(), 2u);
    }
    {
        SCOPED_TRACE("the sample chosen");
        Station station(L"", nullptr);
        const HWND chooser = station.WaitForBox(20s);
        ASSERT_NE(chooser, nullptr) << "no chooser";
        Choose(chooser, WinePath(Env("TAMBERLOW_IMAGE")));
        ASSERT_TRUE(station.WaitForWindow(L"TamberlowStation", 40s)) << "no station window";
        EXPECT_TRUE(WaitFor([&] {
            return Utf8(station.Text(kIdJob)).find("sample.hex") != std::string::npos;
        }, 10s)) << Utf8(station.Text(kIdJob));
        PostMessageW(station.Window(), WM_CLOSE, 0, 0);
        ASSERT_TRUE(station.Ended(30s));
        EXPECT_EQ(station.ExitCode(), 0u);
    }
    {
        SCOPED_TRACE("a job named job.txt chosen");
        const std::wstring job = bench.WriteJob("0x2131 1\n", "김민지");
        Station station(L"", nullptr);
        const HWND chooser = station.WaitForBox(20s);
        ASSERT_NE(chooser, nullptr) << "no chooser";
        Choose(chooser, job);
        if (!station.WaitForWindow(L"TamberlowStation", 40s)) {
            const HWND box = station.WaitForBox(0ms);
            FAIL() << "no station window; " << (box ? "a box: " + Utf8(BoxText(box)) : "no box");
        }
        // The job's image and operator: the job was read, not taken for a flash file.
        std::string line;
        EXPECT_TRUE(WaitFor([&] {
            line = Utf8(station.Text(kIdJob));
            return line.find("sample.hex") != std::string::npos &&
                   line.find("김민지") != std::string::npos;
        }, 10s)) << line;
        PostMessageW(station.Window(), WM_CLOSE, 0, 0);
        ASSERT_TRUE(station.Ended(30s));
        EXPECT_EQ(station.ExitCode(), 0u);
    }
}

}  // namespace
