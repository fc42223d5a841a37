// QtStationWindow: the station in a window (`tamberlow-station` on Linux), for an operator
// who looks at it from a step away with a board in each hand.
//
// Above, the job (image, size, the first 12 hex digits of its SHA-256, operator) and the big
// counters; below, a grid of large tiles, one per slot, ordered by slot name. Everything it
// shows comes from the station presenter (station/StationPresenter.h): the window only
// draws it, a full-tile colour with the state in a word and a symbol, a bar while writing.
// The job is shown, never edited: the window has no control that changes it.
//
// Keys and buttons: "다시 쓰기" and Enter (a foot switch types Enter) flash every idle slot
// again. With `scan`, typed text and Enter are a scanned label instead: the whole line goes
// to the station (Station::GiveLabel), which gives it to the board that has waited longest or
// refuses it whole, and Enter alone does nothing; the button still flashes again.
//
// Closing ends like Ctrl-C: while a board is being written the window asks first; then the
// stop flag is set, every running board is interrupted and recorded, and the window closes
// once the station's run has ended (RunEnded()).
//
// Threads: the station calls the observer from its threads; the window only notes that
// something changed and redraws on its own (GUI) thread, at most every kRefreshMs while a
// board is being written. An idle window does not redraw at all, but for the counters'
// rate once a minute.
#pragma once

#include <QFrame>
#include <QWidget>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "station/Station.h"
#include "station/StationPresenter.h"

class QGridLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;

namespace tamberlow {

class QtStationTile;

class QtStationWindow : public QWidget, public station::StationObserver {
    Q_OBJECT
public:
    static constexpr int kRefreshMs = 250;

    // `stop` is the station's stop flag (Station::Run); `waitingRecords`, when records go to
    // a database, counts the records waiting for it.
    QtStationWindow(station::StationPresenter presenter, station::JobFacts job, bool scan,
                    std::atomic<bool>& stop,
                    std::function<std::size_t()> waitingRecords = {}, QWidget* parent = nullptr);
    ~QtStationWindow() override;

    // The station drawn; set before it runs.
    void Attach(station::Station& station);
    // The station's run has ended (GUI thread): a close asked for now happens.
    void RunEnded(const station::StationResult& result);

    // StationObserver, from the station's threads.
    void SlotChanged(const station::Slot& slot) override;
    void AttemptEnded(const station::Slot& slot, const station::Attempt& attempt,
                      const std::string& recordError) override;

    // Redraws now from the station's slots and totals (GUI thread).
    void Refresh();
    // Widgets changed by redraws so far (texts, colours, bars): for the benchmark.
    long WidgetUpdates() const { return m_widgetUpdates; }
    // Redraws that ran.
    long Refreshes() const { return m_refreshes; }

    // Asks the close question (tests replace it): true to close.
    std::function<bool()> confirmClose;

Q_SIGNALS:
    void changed();  // queued from the station's threads

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void FlashAgain();
    void TakeLabel();
    void Relayout();
    void ApplyFonts();

    const station::StationPresenter m_presenter;
    const bool m_scan;
    std::atomic<bool>& m_stop;
    std::function<std::size_t()> m_waitingRecords;
    station::Station* m_station = nullptr;

    QLabel* m_job = nullptr;
    std::vector<std::pair<QLabel*, QLabel*>> m_counters;  // caption, value
    QWidget* m_counterRow = nullptr;
    QLineEdit* m_labelEntry = nullptr;
    QLabel* m_nextLabel = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_flashAgain = nullptr;
    QWidget* m_grid = nullptr;
    QGridLayout* m_gridLayout = nullptr;
    std::map<std::string, QtStationTile*> m_tiles;  // by location
    std::vector<std::string> m_order;                // locations as laid out
    QTimer* m_timer = nullptr;
    std::atomic<bool> m_dirty{false};
    bool m_runEnded = false;
    bool m_closeWanted = false;
    long m_widgetUpdates = 0;
    long m_refreshes = 0;
    std::optional<station::CountersView> m_countersShown;
    std::vector<std::string> m_labelsShown;
};

// One slot's tile; its object name is "tile:" and the slot's location, and its "colour" and
// "state" properties say what it shows (TileColourName, SlotStateName), for tests.
class QtStationTile : public QFrame {
    Q_OBJECT
public:
    explicit QtStationTile(QWidget* parent);
    // Draws `view`; the number of widgets it changed.
    int Show(const station::SlotView& view);
    void SetFontSizes(int titlePx, int statePx, int smallPx);

    QLabel* m_title;
    QLabel* m_serial;
    QLabel* m_state;
    QProgressBar* m_bar;
    QLabel* m_time;
    QLabel* m_message;
    QLabel* m_detail;
    QLabel* m_label;

private:
    std::optional<station::SlotView> m_shown;
};

}  // namespace tamberlow
