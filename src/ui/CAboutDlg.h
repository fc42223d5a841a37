// CAboutDlg: the About box (template 100), opened from the main dialog's About entry.
//
// Template 100 (DialogTemplates.h): 170 x 62 dialog units, caption kAboutCaption, the
// program's icon, two lines and the default button "확인". The button, Enter and Escape end
// it; F1 runs the help route given at construction.
#pragma once

#include <functional>

#include <QDialog>

#include "ui/DialogTemplates.h"

class QKeyEvent;

namespace tamberlow {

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
