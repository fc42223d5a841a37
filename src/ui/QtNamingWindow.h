// QtNamingWindow: naming mode in a window (`tamberlow-station --name-slots FILE`).
//
// It asks for each position of the fixture in turn, in large type ("슬롯 3에 어댑터를
// 꽂으십시오"); the location of each adapter plugged in takes that position's name
// (station/SlotNames.h, SlotNaming), and the slot names file is written after each, so a
// naming cut short keeps what was named. Nothing is flashed. Closing the window ends it.
//
// Threads: OnAdapterEvent() may be called from the watcher's thread; the window handles the
// event on its own thread.
#pragma once

#include <QWidget>

#include <string>

#include "serial/AdapterWatcher.h"
#include "station/SlotNames.h"

class QLabel;

namespace tamberlow {

class QtNamingWindow : public QWidget {
    Q_OBJECT
public:
    QtNamingWindow(std::string path, int positions, QWidget* parent = nullptr);

    // Any thread.
    void OnAdapterEvent(const AdapterEvent& event);

    const station::SlotNames& Names() const { return m_naming.Names(); }
    // The last error writing the file; "" when none.
    const std::string& WriteError() const { return m_writeError; }

Q_SIGNALS:
    void adapterEvent(const tamberlow::AdapterEvent& event);

private:
    void Handle(const AdapterEvent& event);

    const std::string m_path;
    station::SlotNaming m_naming;
    QLabel* m_prompt;
    QLabel* m_named;
    QLabel* m_notice;
    std::string m_writeError;
};

}  // namespace tamberlow
