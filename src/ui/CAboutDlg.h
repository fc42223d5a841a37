// CAboutDlg: the About box (template 100), opened from the main dialog's About entry.
//
// 170 x 62 dialog units, caption "Tamberlow 정보": the program's icon, the lines
// "Tamberlow, 버전 1.0" and kAboutSecondLine (the full version of the build, e.g.
// "빌드 1.0.0.1", and the rights notice), and the default button "확인". The button, Enter
// and Escape end it; F1 runs the help route given at construction.
#pragma once

#include <functional>

#include <QDialog>

#include "Version.h"

class QKeyEvent;

namespace tamberlow {

inline constexpr char kAboutCaption[] = "Tamberlow 정보";
inline constexpr char kAboutVersionLine[] = "Tamberlow, 버전 1.0";
inline constexpr char kAboutSecondLine[] = "빌드 " TAMBERLOW_VERSION ", (C) 2026 Okkaro";

class CAboutDlg : public QDialog {
    Q_OBJECT

public:
    // `owner` is the main dialog; `onHelp` runs on F1.
    CAboutDlg(QWidget* owner, std::function<void()> onHelp);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::function<void()> m_onHelp;
};

}  // namespace tamberlow
