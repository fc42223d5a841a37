// DialogTemplates: the two dialogs as designed, in dialog units, for every window to build
// (the Qt window lays its widgets out from these tables; res/tamberlow.rc holds the same
// templates as Windows resources; the Qt tests and the Wine test driver check the windows
// built from them).
//
// Template 102, the main dialog: 319 x 132, caption kMainDialogTitle once initialised,
// font "MS Shell Dlg" 9 pt, popup, caption, system menu, modal frame; no minimise or
// maximise box. Controls in template order, which is also the tab order.
// Template 100, the About box: 170 x 62, caption kAboutCaption.
#pragma once

#include <array>
#include <string_view>

#include "Version.h"

namespace tamberlow {

// Control ids of template 102.
inline constexpr int kIdDownload = 1;  // the default button
inline constexpr int kIdClose = 2;     // also Escape and the window's close
inline constexpr int kIdConnect = 1000;
inline constexpr int kIdDisconnect = 1001;
inline constexpr int kIdBrowse = 1002;
inline constexpr int kIdPortField = 1008;
inline constexpr int kIdPathField = 1009;
inline constexpr int kIdProgress = 1010;
inline constexpr int kIdRescan = 1011;
inline constexpr int kIdStatic = -1;  // labels, the About box's icon and lines
inline constexpr int kIdNone = 0;     // no control

inline constexpr int kAboutDialogTemplate = 100;
inline constexpr int kMainDialogTemplate = 102;

inline constexpr std::string_view kMainDialogTitle = "Vellistrand    Okkaro";
inline constexpr std::string_view kAboutCaption = "Tamberlow 정보";
inline constexpr std::string_view kAboutVersionLine = "Tamberlow, 버전 1.0";
// The build's whole version (Version.h, from CMake's project()) and the rights notice.
inline constexpr std::string_view kAboutSecondLine = "빌드 " TAMBERLOW_VERSION ", (C) 2026 Okkaro";
inline constexpr std::string_view kAboutOkText = "확인";
// String 101, the About entry of the system (or context) menu, and its command.
inline constexpr std::string_view kAboutEntryText = "Tamberlow 정보(&A)...";
inline constexpr unsigned kAboutCommand = 0x10;

enum class ControlKind { DefaultButton, Button, Label, Edit, Progress, Icon };

struct DialogUnitRect {
    int x, y, width, height;
};

struct TemplateControl {
    int id;
    ControlKind kind;
    std::string_view name;  // object name in the Qt window and the tests
    std::string_view text;
    DialogUnitRect rect;
};

inline constexpr DialogUnitRect kMainDialogSize{0, 0, 319, 132};
inline constexpr std::array<TemplateControl, 11> kMainDialogControls{{
    {kIdDownload, ControlKind::DefaultButton, "download", "다운로드", {209, 111, 50, 14}},
    {kIdClose, ControlKind::Button, "close", "닫기", {262, 111, 50, 14}},
    {kIdStatic, ControlKind::Label, "portLabel", "포트번호(COM)", {15, 19, 48, 8}},
    {kIdConnect, ControlKind::Button, "connect", "연결", {184, 16, 50, 14}},
    {kIdDisconnect, ControlKind::Button, "disconnect", "끊기", {245, 16, 50, 14}},
    {kIdBrowse, ControlKind::Button, "browse", "...", {208, 46, 26, 14}},
    {kIdPortField, ControlKind::Edit, "portField", "", {66, 16, 40, 14}},
    {kIdPathField, ControlKind::Edit, "pathField", "", {36, 46, 168, 14}},
    {kIdProgress, ControlKind::Progress, "progress", "", {7, 76, 305, 14}},
    {kIdRescan, ControlKind::Button, "rescan", "재스캔", {116, 16, 39, 14}},
    {kIdStatic, ControlKind::Label, "hexLabel", "HEX", {14, 50, 14, 8}},
}};

inline constexpr DialogUnitRect kAboutDialogSize{0, 0, 170, 62};
inline constexpr std::array<TemplateControl, 4> kAboutDialogControls{{
    {kIdStatic, ControlKind::Icon, "aboutIcon", "", {14, 14, 21, 20}},
    {kIdStatic, ControlKind::Label, "aboutVersion", kAboutVersionLine, {42, 14, 114, 8}},
    {kIdStatic, ControlKind::Label, "aboutSecondLine", kAboutSecondLine, {42, 26, 114, 8}},
    {kIdDownload, ControlKind::DefaultButton, "aboutOk", kAboutOkText, {113, 41, 50, 14}},
}};

}  // namespace tamberlow
