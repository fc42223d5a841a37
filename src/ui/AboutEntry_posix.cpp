/*
 * Puts the entry in the dialog's context menu as a QAction owned by the dialog, so the action and
 * its callback go away with it.
 */
#include <QAction>
#include <QWidget>

#include "ui/AboutEntry.h"

namespace tamberlow {

void AddAboutEntry(QWidget& dialog, const QString& text, std::function<void()> open) {
    if (text.isEmpty()) {
        return;
    }
    auto* action = new QAction(text, &dialog);
    QObject::connect(action, &QAction::triggered, &dialog, [open = std::move(open)] { open(); });
    dialog.addAction(action);
    // With this policy Qt builds the menu from the dialog's actions, so no menu event handler is
    // needed.
    dialog.setContextMenuPolicy(Qt::ActionsContextMenu);
}

}  // namespace tamberlow
