/*
 * Turns the main dialog's template into Qt widgets and carries control both ways between them and
 * the dialog core. Clicks, Escape, F1 and the About entry go to the core as ids; the DialogWindow
 * methods serve the core in return and find a control by its id in m_controls. Closing takes two
 * passes: reject() first asks the core, and EndDialog(), with m_bEnding set, really ends the
 * dialog. One event filter serves two ends: on each control it opens the context menu from the
 * keyboard, and on the application it blocks input while m_bBusy holds.
 */
#include "ui/QtDialogWindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QCursor>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>

#include "ui/CAboutDlg.h"
#include "ui/DialogUnits.h"
#include "ui/ProgramIcon.h"

namespace tamberlow {
namespace {

QString FromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QRect ToQRect(const DialogUnitRect& rect) {
    return QRect(rect.x, rect.y, rect.width, rect.height);
}

// Input that the window refuses while a download runs.
bool IsUserInput(QEvent::Type type) {
    switch (type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::Shortcut:
        case QEvent::ShortcutOverride:
        case QEvent::ContextMenu:
        case QEvent::InputMethod:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::Close:
            return true;
        default:
            return false;
    }
}

// Shift+F10 and the Menu key ask for the context menu, as the right mouse button does.
bool IsContextMenuKey(const QKeyEvent& key) {
    // The keypad flag is dropped first so that the comparisons can be exact: Ctrl+Shift+F10 or
    // Shift+Menu is no request.
    const Qt::KeyboardModifiers modifiers = key.modifiers() & ~Qt::KeypadModifier;
    return (key.key() == Qt::Key_Menu && modifiers == Qt::NoModifier) ||
           (key.key() == Qt::Key_F10 && modifiers == Qt::ShiftModifier);
}

}  // namespace

// The core is built in the initialiser list, before CreateControls() has run. While its
// constructor runs, GetDlgItem() finds nothing, GetText() gives "" and m_progress is still null,
// so the core must not call SetProgress() that early.
QtDialogWindow::QtDialogWindow(DialogServices services, QtWindowServices windowServices,
                               QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_windowServices(windowServices),
      m_hIcon(ProgramIcon()),
      m_core(std::make_unique<CTamberlowDlg>(*this, services)) {
    // After these two blocks neither pointer is null, which ShowBox() and ChooseFlashFile() rely
    // on. The window owns only the objects it made itself; those passed in must outlive its use of
    // them.
    if (m_windowServices.boxes == nullptr) {
        m_ownBoxes = std::make_unique<QtMessageBoxes>(this);
        m_windowServices.boxes = m_ownBoxes.get();
    }
    if (m_windowServices.fileChooser == nullptr) {
        m_ownFileChooser = std::make_unique<QtFileChooser>();
        m_windowServices.fileChooser = m_ownFileChooser.get();
    }
    setWindowTitle(QStringLiteral("Tamberlow"));  // the template's, until initialised
    CreateControls();
}

QtDialogWindow::~QtDialogWindow() {
    m_core.reset();  // stops a running download while the window still stands
    // The override cursor belongs to the application, not to this window, and would outlive it if
    // the core went away while busy.
    if (m_bBusy) {
        SetBusy(false);
    }
}

void QtDialogWindow::CreateControls() {
    // The font comes first: the base units are measured from it, and each pixel rectangle below
    // follows from those units.
    setFont(DialogFont());
    const QSize base = DialogBaseUnits(font());
    setFixedSize(MapDialogRect(ToQRect(kMainDialogSize), base).size());

    // Template order, which is also the tab order.
    QWidget* previous = nullptr;
    for (const TemplateControl& entry : kMainDialogControls) {
        QWidget* control = nullptr;
        switch (entry.kind) {
            case ControlKind::DefaultButton:
            case ControlKind::Button: {
                auto* button = new QPushButton(FromUtf8(entry.text), this);
                // An auto-default button takes Enter while it has the focus; with the focus in a
                // field, Enter goes to the button set as default on the next line.
                button->setAutoDefault(true);
                button->setDefault(entry.kind == ControlKind::DefaultButton);
                const int id = entry.id;
                connect(button, &QPushButton::clicked, this, [this, id] {
                    if (id == kIdClose) {
                        reject();
                    } else {
                        m_core->OnCommand(id);
                    }
                });
                control = button;
                break;
            }
            case ControlKind::Label:
            case ControlKind::Icon: {
                auto* label = new QLabel(FromUtf8(entry.text), this);
                label->setTextFormat(Qt::PlainText);
                label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
                control = label;
                break;
            }
            case ControlKind::Edit: {
                auto* edit = new QLineEdit(this);
                // Its own entries, then the About entry (ShowContextMenu).
                edit->setContextMenuPolicy(Qt::CustomContextMenu);
                connect(edit, &QWidget::customContextMenuRequested, this,
                        [this, edit](const QPoint& pos) {
                            ShowContextMenu(edit, edit->mapToGlobal(pos));
                        });
                (entry.id == kIdPortField ? m_editComPort : m_editHexPath) = edit;
                control = edit;
                break;
            }
            case ControlKind::Progress:
                m_progress = new QProgressBar(this);
                m_progress->setRange(0, 100);
                m_progress->setValue(0);
                m_progress->setTextVisible(false);
                control = m_progress;
                break;
        }
        control->setObjectName(FromUtf8(entry.name));
        control->setGeometry(MapDialogRect(ToQRect(entry.rect), base));
        // Needed for Shift+F10 and the Menu key, which eventFilter() must see before the control
        // does.
        control->installEventFilter(this);
        if (entry.id != kIdStatic) {
            m_controls[entry.id] = control;
        }
        // Labels and the progress bar take no Tab focus and are skipped; the rest are chained in
        // pairs, each new control after the last one.
        if (control->focusPolicy() & Qt::TabFocus) {
            if (previous != nullptr) {
                setTabOrder(previous, control);
            }
            previous = control;
        }
    }
}

QWidget* QtDialogWindow::GetDlgItem(int id) const {
    const auto found = m_controls.find(id);
    return found == m_controls.end() ? nullptr : found->second;
}

void QtDialogWindow::setVisible(bool visible) {
    // show() and exec() both come through here. The flag is set before the call, so a nested
    // showing from within OnInitDialog() does not initialise twice.
    if (visible && !m_bInitialised) {
        m_bInitialised = true;
        setWindowIcon(m_hIcon);
        m_core->OnInitDialog();
    }
    QDialog::setVisible(visible);
}

void QtDialogWindow::reject() {
    // Set only while EndDialog() runs done(): a reject() arriving then goes to QDialog instead of
    // asking the core again.
    if (m_bEnding) {
        QDialog::reject();
        return;
    }
    m_core->OnCommand(kIdClose);
}

void QtDialogWindow::SetTitle(std::string_view title) {
    setWindowTitle(FromUtf8(title));
}

std::string QtDialogWindow::GetText(int id) const {
    const auto* edit = qobject_cast<const QLineEdit*>(GetDlgItem(id));
    // An unknown id or a control that is no edit reads as "", the same as an empty field.
    return edit != nullptr ? edit->text().toStdString() : std::string();
}

void QtDialogWindow::SetText(int id, std::string_view text) {
    if (auto* edit = qobject_cast<QLineEdit*>(GetDlgItem(id))) {
        edit->setText(FromUtf8(text));
    }
}

void QtDialogWindow::EnableControl(int id, bool enabled) {
    if (QWidget* control = GetDlgItem(id)) {
        control->setEnabled(enabled);
    }
}

bool QtDialogWindow::IsControlEnabled(int id) const {
    const QWidget* control = GetDlgItem(id);
    return control != nullptr && control->isEnabled();
}

void QtDialogWindow::FocusControl(int id) {
    QWidget* control = GetDlgItem(id);
    if (control == nullptr) {
        return;
    }
    control->setFocus(Qt::OtherFocusReason);
    if (auto* edit = qobject_cast<QLineEdit*>(control)) {
        edit->selectAll();
    }
}

int QtDialogWindow::FocusedControl() const {
    // The dialog's own focus widget, which it keeps while another window is active. When a
    // box has just been dismissed, the window system has not yet given the activation back
    // (it comes with a later event), and the application's focus widget is none of ours;
    // yet this is the control that gets the keyboard back, and that Qt moves on to the next
    // one when it is disabled.
    const QWidget* focus = focusWidget();
    for (const auto& [id, control] : m_controls) {
        if (control == focus) {
            return id;
        }
    }
    return kIdNone;
}

void QtDialogWindow::SetProgress(int percent) {
    // The range is 0 to 100 and QProgressBar ignores values outside it: 101 would leave the bar as
    // it stood.
    m_progress->setValue(percent);
}

void QtDialogWindow::ShowBox(BoxKind kind, std::string_view text) {
    m_windowServices.boxes->Show(kind, FromUtf8(text));
}

std::optional<std::string> QtDialogWindow::ChooseFlashFile(std::string_view currentPath) {
    const std::optional<QString> path =
        m_windowServices.fileChooser->ChooseFlashFile(this, FromUtf8(currentPath));
    if (!path) {
        return std::nullopt;
    }
    return path->toStdString();
}

void QtDialogWindow::AddAboutEntry(std::string_view text) {
    if (text.empty() || m_aboutAction != nullptr) {
        return;
    }
    m_aboutAction = new QAction(FromUtf8(text), this);
    connect(m_aboutAction, &QAction::triggered, this,
            [this] { m_core->OnSysCommand(kAboutCommand); });
    addAction(m_aboutAction);
    // The dialog and its buttons show the dialog's actions; the edits add their own.
    setContextMenuPolicy(Qt::ActionsContextMenu);
}

void QtDialogWindow::ShowContextMenu(QWidget* widget, const QPoint& globalPos) {
    std::unique_ptr<QMenu> menu;
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        // The caller owns the menu that Qt makes here, hence the unique_ptr. The About action
        // belongs to the dialog, so it survives the menu.
        menu.reset(edit->createStandardContextMenu());
        if (m_aboutAction != nullptr) {
            menu->addSeparator();
            menu->addAction(m_aboutAction);
        }
    } else {
        menu = std::make_unique<QMenu>(this);
        menu->addActions(actions());
    }
    if (!menu->isEmpty()) {
        menu->setObjectName(QStringLiteral("contextMenu"));
        menu->exec(globalPos);
    }
}

void QtDialogWindow::ShowAbout() {
    CAboutDlg about(this, [this] { m_core->OnHelp(kAboutDialogTemplate); });
    about.exec();
}

void QtDialogWindow::SetBusy(bool busy) {
    // Override cursors form a stack. Without this test, SetBusy(true) twice and SetBusy(false)
    // once would leave the wait cursor on.
    if (busy == m_bBusy) {
        return;
    }
    m_bBusy = busy;
    if (busy) {
        qApp->installEventFilter(this);
        QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    } else {
        qApp->removeEventFilter(this);
        QApplication::restoreOverrideCursor();
    }
}

void QtDialogWindow::EndDialog(int result) {
    m_bEnding = true;
    done(result == kIdClose ? QDialog::Rejected : QDialog::Accepted);
    m_bEnding = false;
}

std::string QtDialogWindow::ProgramPath() const {
    return QCoreApplication::applicationFilePath().toStdString();
}

void QtDialogWindow::Post(std::function<void()> call) {
    // Queued even when called on the window's own thread: the call runs later, from the event
    // loop, and is dropped if the window is destroyed first.
    QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
}

void QtDialogWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F1 && event->modifiers() == Qt::NoModifier) {
        m_core->OnHelp(kMainDialogTemplate);
        return;
    }
    QDialog::keyPressEvent(event);
}

void QtDialogWindow::closeEvent(QCloseEvent* event) {
    if (m_core->IsDownloading()) {
        event->ignore();
        return;
    }
    // QDialog's version calls reject(), so the core decides here too; the event is ignored if the
    // window is still visible afterwards.
    QDialog::closeEvent(event);
}

bool QtDialogWindow::eventFilter(QObject* watched, QEvent* event) {
    // The application's filter also sees objects that are no widgets, so the type is checked
    // before the cast.
    if (m_bBusy && watched->isWidgetType()) {
        const auto* widget = static_cast<QWidget*>(watched);
        // Boxes and menus are windows of their own and keep their input.
        if (widget->window() == this && IsUserInput(event->type())) {
            // Returning true keeps the event from the widget, but a close event counts as accepted
            // until ignored, and would still close the window.
            event->ignore();
            return true;
        }
        return QDialog::eventFilter(watched, event);
    }
    if (event->type() == QEvent::KeyPress && watched->isWidgetType() &&
        IsContextMenuKey(*static_cast<QKeyEvent*>(event))) {
        auto* widget = static_cast<QWidget*>(watched);
        // An edit gets its own menu, other controls the dialog's; either opens at the control's
        // centre, as a key has no position.
        if (qobject_cast<QLineEdit*>(widget) != nullptr) {
            ShowContextMenu(widget, widget->mapToGlobal(widget->rect().center()));
        } else {
            ShowContextMenu(this, widget->mapToGlobal(widget->rect().center()));
        }
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace tamberlow
