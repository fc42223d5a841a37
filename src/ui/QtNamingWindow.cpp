/*
 * Turns adapter events into named slots, one step at a time. OnAdapterEvent() only emits a signal;
 * its queued connection brings the event to the window's thread, where Handle() passes it to
 * m_naming and redraws by the result. An ignored event changes nothing on screen, a location
 * already named gets a notice, and a new name is written to the file before the list and the
 * prompt move on.
 */
#include "download/FilePath.h"
#include "ui/QtNamingWindow.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "messages/Messages.h"

namespace tamberlow {
namespace {

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

void SetPixelSize(QWidget* widget, int px, bool bold) {
    QFont font = widget->font();
    font.setPixelSize(px);
    font.setBold(bold);
    widget->setFont(font);
}

}  // namespace

QtNamingWindow::QtNamingWindow(std::string path, int positions, QWidget* parent)
    : QWidget(parent), m_path(std::move(path)), m_naming(positions) {
    // A queued connection copies its argument into an event, for which Qt must know the type.
    qRegisterMetaType<tamberlow::AdapterEvent>("tamberlow::AdapterEvent");
    setWindowTitle(Q(std::string(StationMessage(StationText::WindowTitle)) + ": " +
                     std::string(StationMessage(StationText::NamingTitle))));
    auto* file = new QLabel(Q(m_path), this);
    m_prompt = new QLabel(Q(m_naming.Prompt()), this);
    m_prompt->setObjectName("prompt");
    m_prompt->setWordWrap(true);
    SetPixelSize(m_prompt, 48, true);
    m_named = new QLabel(this);
    m_named->setObjectName("named");
    SetPixelSize(m_named, 24, false);
    m_notice = new QLabel(this);
    m_notice->setObjectName("notice");
    SetPixelSize(m_notice, 24, true);
    auto* done = new QPushButton(QStringLiteral("OK"), this);
    done->setObjectName("done");
    SetPixelSize(done, 24, true);
    connect(done, &QPushButton::clicked, this, &QWidget::close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(file);
    layout->addWidget(m_prompt);
    layout->addWidget(m_notice);
    layout->addWidget(m_named, 1);
    layout->addWidget(done, 0, Qt::AlignRight);
    connect(this, &QtNamingWindow::adapterEvent, this,
            [this](const AdapterEvent& event) { Handle(event); }, Qt::QueuedConnection);
}

void QtNamingWindow::OnAdapterEvent(const AdapterEvent& event) {
    Q_EMIT adapterEvent(event);
}

void QtNamingWindow::Handle(const AdapterEvent& event) {
    const station::SlotNaming::Step step = m_naming.OnAdapterEvent(event);
    const auto& [location, name] = m_naming.LastNamed();
    if (step == station::SlotNaming::Step::Ignored) {
        return;
    }
    if (step == station::SlotNaming::Step::AlreadyNamed) {
        std::string text(StationMessage(StationText::NamingAlready));
        // The message must contain %s: without it find() gives npos and replace() throws.
        text.replace(text.find("%s"), 2, name);
        m_notice->setText(Q(location + ": " + text));
        return;
    }
    // All names so far go into the file. If writing fails, the error takes the notice line and the
    // list is left as it was.
    if (!station::WriteSlotNamesFile(m_path, m_naming.Names(), m_writeError)) {
        m_notice->setText(Q(m_writeError));
        return;
    }
    m_notice->clear();
    std::string list;
    for (const auto& [where, named] : m_naming.Names().Entries()) {
        list += named + "  ←  " + where + "\n";
    }
    m_named->setText(Q(list));
    m_prompt->setText(Q(m_naming.Prompt()));
}

}  // namespace tamberlow
