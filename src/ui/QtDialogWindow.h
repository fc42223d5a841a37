// QtDialogWindow: the main dialog's window on Linux (Qt 6 Widgets), over the dialog core.
//
// It lays out template 102 (DialogTemplates.h) in pixels from dialog units (DialogUnits.h)
// and implements DialogWindow; every behaviour is the core's (CTamberlowDlg.h). It owns the
// core, reached through Core().
//
// Input: a click calls the core with the button's id; Enter in either field, or on button 1,
// is id 1 (Enter on another focused button clicks that button); Escape, button 2 and the
// window's close are id 2; F1 without Shift, Ctrl or Alt asks for help. The About entry is
// in the context menu, reached by the right mouse button, Shift+F10 and the Menu key; in
// the edit fields it follows their own entries, after a separator.
// While busy the window takes no input (clicks, keys, close, context menu) and shows the
// busy cursor.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QDialog>
#include <QIcon>

#include "ui/CTamberlowDlg.h"
#include "ui/FileChooser.h"
#include "ui/MessageBoxes.h"

class QAction;
class QCloseEvent;
class QKeyEvent;
class QLineEdit;
class QProgressBar;

namespace tamberlow {

// The Qt window's own services; a null box or chooser means the real one.
struct QtWindowServices {
    MessageBoxes* boxes = nullptr;
    FileChooser* fileChooser = nullptr;
};

class QtDialogWindow : public QDialog, public DialogWindow {
    Q_OBJECT

public:
    explicit QtDialogWindow(DialogServices services, QtWindowServices windowServices = {},
                            QWidget* parent = nullptr);
    ~QtDialogWindow() override;

    CTamberlowDlg& Core() { return *m_core; }
    const CTamberlowDlg& Core() const { return *m_core; }

    // The control with a template id (nullptr for an unknown id).
    QWidget* GetDlgItem(int id) const;
    // The About entry of the context menus.
    QAction* AboutAction() const { return m_aboutAction; }

    // The first showing runs the core's OnInitDialog() before the window appears.
    void setVisible(bool visible) override;
    // Button 2 and Escape: asks the core, which refuses while a download runs.
    void reject() override;

    // DialogWindow
    void SetTitle(std::string_view title) override;
    std::string GetText(int id) const override;
    void SetText(int id, std::string_view text) override;
    void EnableControl(int id, bool enabled) override;
    bool IsControlEnabled(int id) const override;
    void FocusControl(int id) override;
    int FocusedControl() const override;
    void SetProgress(int percent) override;
    void ShowBox(BoxKind kind, std::string_view text) override;
    std::optional<std::string> ChooseFlashFile(std::string_view currentPath) override;
    void AddAboutEntry(std::string_view text) override;
    void ShowAbout() override;
    void SetBusy(bool busy) override;
    void EndDialog(int result) override;
    std::string ProgramPath() const override;
    void Post(std::function<void()> call) override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void CreateControls();
    void ShowContextMenu(QWidget* widget, const QPoint& globalPos);
    bool m_bEnding = false;

    QtWindowServices m_windowServices;
    std::unique_ptr<MessageBoxes> m_ownBoxes;
    std::unique_ptr<FileChooser> m_ownFileChooser;

    QIcon m_hIcon;
    QLineEdit* m_editComPort = nullptr;
    QLineEdit* m_editHexPath = nullptr;
    QProgressBar* m_progress = nullptr;
    QAction* m_aboutAction = nullptr;
    std::map<int, QWidget*> m_controls;
    bool m_bInitialised = false;
    bool m_bBusy = false;

    std::unique_ptr<CTamberlowDlg> m_core;  // last: destroyed first, while the window stands
};

}  // namespace tamberlow
