/*
 * Draws the station's slots as tiles, with counters, waiting labels and a status line, and passes
 * the operator's commands back to the station. SlotChanged() and AttemptEnded() touch no widget:
 * they set m_dirty and emit a queued signal, and Refresh() on the window's thread then asks
 * m_station for its present state. Refresh() compares this with what is shown, so that unchanged
 * tiles are left alone. Attach() must come first, as without a station Refresh() does nothing.
 * Closing during a run has two steps: closeEvent() sets m_stop and refuses, and RunEnded() closes
 * the window afterwards.
 */
#include "ui/QtStationWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "messages/Messages.h"
#include "ui/MessageBoxes.h"

namespace tamberlow {
namespace {

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

QString Q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString Css(station::Rgb rgb) {
    return QStringLiteral("rgb(%1,%2,%3)").arg(rgb.r).arg(rgb.g).arg(rgb.b);
}

void SetPixelSize(QWidget* widget, int px, bool bold) {
    QFont font = widget->font();
    // Qt rejects a pixel size of zero or less; 8 is the floor for any size passed in.
    font.setPixelSize(std::max(px, 8));
    font.setBold(bold);
    widget->setFont(font);
}

// Sets a label's text when it differs; true when it did.
bool SetText(QLabel* label, const QString& text) {
    if (label->text() == text) {
        return false;
    }
    label->setText(text);
    return true;
}

bool SetVisible(QWidget* widget, bool visible) {
    // isVisible() would be false for everything until the window itself is shown; isVisibleTo()
    // tells whether the widget is hidden on its own account.
    if (widget->isVisibleTo(widget->parentWidget()) == visible) {
        return false;
    }
    widget->setVisible(visible);
    return true;
}

}  // namespace

QtStationTile::QtStationTile(QWidget* parent) : QFrame(parent) {
    setFrameShape(QFrame::NoFrame);
    setAutoFillBackground(true);
    m_title = new QLabel(this);
    m_serial = new QLabel(this);
    m_state = new QLabel(this);
    m_bar = new QProgressBar(this);
    m_time = new QLabel(this);
    m_message = new QLabel(this);
    m_detail = new QLabel(this);
    m_label = new QLabel(this);
    m_title->setObjectName("title");
    m_serial->setObjectName("serial");
    m_state->setObjectName("state");
    m_bar->setObjectName("bar");
    m_time->setObjectName("time");
    m_message->setObjectName("message");
    m_detail->setObjectName("detail");
    m_label->setObjectName("label");
    m_bar->setRange(0, 100);
    m_bar->setTextVisible(false);
    m_bar->setFixedHeight(14);
    for (QLabel* label : {m_message, m_detail}) {
        label->setWordWrap(true);
    }
    auto* top = new QHBoxLayout;
    top->addWidget(m_title, 1);
    top->addWidget(m_time, 0, Qt::AlignRight | Qt::AlignTop);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 6, 10, 6);
    layout->setSpacing(2);
    layout->addLayout(top);
    layout->addWidget(m_serial);
    layout->addWidget(m_state);
    layout->addWidget(m_bar);
    layout->addWidget(m_label);
    layout->addWidget(m_message);
    layout->addWidget(m_detail);
    layout->addStretch(1);
    m_bar->hide();
}

void QtStationTile::SetFontSizes(int titlePx, int statePx, int smallPx) {
    SetPixelSize(m_title, titlePx, true);
    SetPixelSize(m_state, statePx, true);
    SetPixelSize(m_time, smallPx + 2, false);
    SetPixelSize(m_serial, smallPx, false);
    SetPixelSize(m_label, smallPx + 2, true);
    SetPixelSize(m_message, smallPx + 2, true);
    SetPixelSize(m_detail, smallPx, false);
}

int QtStationTile::Show(const station::SlotView& view) {
    // An equal view costs no widget call at all, and the 0 tells the caller nothing was redrawn.
    if (m_shown && *m_shown == view) {
        return 0;
    }
    int changed = 0;
    // A new style sheet makes Qt restyle the tile and its labels, so it is set only for a new
    // colour. The object name can be set here too: the first view always passes, and the location
    // is the tile's key in m_tiles, so it stays the same.
    if (!m_shown || m_shown->colour != view.colour) {
        setObjectName(Q("tile:" + view.location));
        // A class in a namespace is "tamberlow--QtStationTile" to a style sheet; the labels
        // (frames too) take the tile's colour through a transparent background.
        setStyleSheet(QStringLiteral("tamberlow--QtStationTile { background: %1; "
                                     "border-radius: 8px; }"
                                     "QLabel { color: %2; background: transparent; }")
                          .arg(Css(station::TileBackground(view.colour)),
                               Css(station::TileForeground(view.colour))));
        setProperty("colour", Q(station::TileColourName(view.colour)));
        ++changed;
    }
    setProperty("state", Q(station::SlotStateName(view.state)));
    // Each helper's true counts as 1, so the sum is the number of changes made, which Refresh()
    // adds to m_widgetUpdates.
    changed += SetText(m_title, Q(view.title));
    changed += SetText(m_serial, Q(view.serial));
    changed += SetText(m_state, Q(view.stateText));
    changed += SetText(m_time, Q(view.time));
    changed += SetText(m_message, Q(view.message));
    changed += SetText(m_detail, Q(view.detail));
    changed += SetText(m_label, Q(view.label));
    changed += SetVisible(m_bar, view.showProgress);
    if (view.showProgress && m_bar->value() != view.percent) {
        m_bar->setValue(view.percent);
        ++changed;
    }
    changed += SetVisible(m_message, !view.message.empty());
    changed += SetVisible(m_detail, !view.detail.empty());
    changed += SetVisible(m_label, !view.label.empty());
    m_shown = view;
    return changed;
}

// m_stop is held by reference, so the flag must outlive the window. waitingRecords may be empty;
// the presenter then gets nullopt instead of a count, here and in Refresh().
QtStationWindow::QtStationWindow(station::StationPresenter presenter, station::JobFacts job,
                                 bool scan, std::atomic<bool>& stop,
                                 std::function<std::size_t()> waitingRecords, QWidget* parent)
    : QWidget(parent),
      m_presenter(std::move(presenter)),
      m_scan(scan),
      m_stop(stop),
      m_waitingRecords(std::move(waitingRecords)) {
    setWindowTitle(Q(StationMessage(StationText::WindowTitle)));
    setStyleSheet(QStringLiteral("tamberlow--QtStationWindow { background: #1f2329; }"
                                 "QLabel { color: #f3f4f6; }"));
    // A QWidget subclass paints no style sheet background without this attribute.
    setAttribute(Qt::WA_StyledBackground);

    m_job = new QLabel(Q(m_presenter.PresentJob(job).line), this);
    m_job->setObjectName("job");
    SetPixelSize(m_job, 22, true);
    m_job->setTextInteractionFlags(Qt::NoTextInteraction);

    m_counterRow = new QWidget(this);
    auto* counters = new QHBoxLayout(m_counterRow);
    counters->setContentsMargins(0, 0, 0, 0);
    // The captions are set once from this view, and Refresh() writes only values, by index. The
    // presenter must therefore keep the number and order of counters; that is why the optional is
    // filled here just as it is there.
    const station::CountersView first =
        m_presenter.PresentCounters({}, m_waitingRecords ? std::optional<std::size_t>(0)
                                                         : std::nullopt);
    for (std::size_t k = 0; k < first.counters.size(); ++k) {
        auto* box = new QVBoxLayout;
        auto* caption = new QLabel(Q(first.counters[k].caption), m_counterRow);
        auto* value = new QLabel(Q(first.counters[k].value), m_counterRow);
        caption->setObjectName(QStringLiteral("counter-caption-%1").arg(k));
        value->setObjectName(QStringLiteral("counter-%1").arg(k));
        caption->setStyleSheet(QStringLiteral("color: #d1d5db;"));
        value->setStyleSheet(QStringLiteral("color: #ffffff;"));
        SetPixelSize(caption, 18, false);
        SetPixelSize(value, 44, true);
        box->addWidget(caption);
        box->addWidget(value);
        counters->addLayout(box);
        counters->addSpacing(28);
        m_counters.emplace_back(caption, value);
    }
    counters->addStretch(1);
    m_flashAgain = new QPushButton(Q(StationMessage(StationText::FlashAgain)), m_counterRow);
    m_flashAgain->setObjectName("flashAgain");
    m_flashAgain->setFocusPolicy(Qt::NoFocus);  // Enter belongs to the window (or the label)
    SetPixelSize(m_flashAgain, 26, true);
    m_flashAgain->setMinimumHeight(64);
    m_flashAgain->setMinimumWidth(180);
    counters->addWidget(m_flashAgain);
    connect(m_flashAgain, &QPushButton::clicked, this, [this] { FlashAgain(); });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(6);
    layout->addWidget(m_job);
    layout->addWidget(m_counterRow);

    // Without scanning there is no label row, and the later code tests m_labelEntry and
    // m_nextLabel for null.
    if (m_scan) {
        auto* row = new QHBoxLayout;
        auto* caption = new QLabel(Q(StationMessage(StationText::NextLabel)), this);
        SetPixelSize(caption, 20, true);
        m_labelEntry = new QLineEdit(this);
        m_labelEntry->setObjectName("labelEntry");
        SetPixelSize(m_labelEntry, 20, false);
        m_nextLabel = new QLabel(this);
        m_nextLabel->setObjectName("nextLabels");
        SetPixelSize(m_nextLabel, 20, true);
        row->addWidget(caption);
        row->addWidget(m_labelEntry, 1);
        row->addWidget(m_nextLabel, 2);
        layout->addLayout(row);
        connect(m_labelEntry, &QLineEdit::returnPressed, this, [this] { TakeLabel(); });
    }

    m_grid = new QWidget(this);
    m_gridLayout = new QGridLayout(m_grid);
    m_gridLayout->setContentsMargins(0, 0, 0, 0);
    m_gridLayout->setSpacing(8);
    layout->addWidget(m_grid, 1);

    m_status = new QLabel(Q(StationMessage(StationText::NoAdapterYet)), this);
    m_status->setObjectName("status");
    SetPixelSize(m_status, 20, false);
    layout->addWidget(m_status);

    m_timer = new QTimer(this);
    connect(m_timer, &QTimer::timeout, this, [this] { Refresh(); });
    // From the station's threads: one queued redraw however many changes come meanwhile.
    connect(this, &QtStationWindow::changed, this, [this] { Refresh(); }, Qt::QueuedConnection);
    if (m_labelEntry != nullptr) {
        m_labelEntry->setFocus();
    }
}

QtStationWindow::~QtStationWindow() = default;

void QtStationWindow::Attach(station::Station& station) {
    m_station = &station;
}

void QtStationWindow::SlotChanged(const station::Slot& /*slot*/) {
    // exchange() returns the old value, so of five changes before the next Refresh() only the
    // first emits.
    if (!m_dirty.exchange(true)) {
        Q_EMIT changed();
    }
}

void QtStationWindow::AttemptEnded(const station::Slot& /*slot*/,
                                   const station::Attempt& /*attempt*/,
                                   const std::string& /*recordError*/) {
    if (!m_dirty.exchange(true)) {
        Q_EMIT changed();
    }
}

void QtStationWindow::Refresh() {
    // Cleared before the station is read: a change during the reading sets the flag again and
    // queues another redraw. Cleared afterwards, such a change would go unseen until something
    // else caused a redraw.
    m_dirty.store(false);
    if (m_station == nullptr) {
        return;
    }
    ++m_refreshes;
    const std::vector<station::Slot> slots = m_station->Slots();
    const station::Totals totals = m_station->GetTotals();
    const std::vector<station::SlotView> views = m_presenter.PresentSlots(slots, totals.nowMs);

    std::vector<std::string> order;
    for (const station::SlotView& view : views) {
        order.push_back(view.location);
        // A tile is made when its location first appears and is reused from then on; m_grid owns
        // it.
        if (m_tiles.find(view.location) == m_tiles.end()) {
            m_tiles[view.location] = new QtStationTile(m_grid);
        }
    }
    // Placing the tiles again is needed only when the locations or their order change. m_order is
    // set first because Relayout() reads it.
    if (order != m_order) {
        m_order = order;
        Relayout();
    }
    for (const station::SlotView& view : views) {
        m_widgetUpdates += m_tiles[view.location]->Show(view);
    }

    const station::CountersView counters = m_presenter.PresentCounters(
        totals, m_waitingRecords ? std::optional<std::size_t>(m_waitingRecords()) : std::nullopt);
    if (!m_countersShown || !(*m_countersShown == counters)) {
        for (std::size_t k = 0; k < counters.counters.size() && k < m_counters.size(); ++k) {
            const station::CounterView& counter = counters.counters[k];
            m_widgetUpdates += SetText(m_counters[k].second, Q(counter.value));
            m_counters[k].second->setStyleSheet(counter.alert ? QStringLiteral("color: #fca5a5;")
                                                              : QStringLiteral("color: #ffffff;"));
        }
        m_countersShown = counters;
    }
    if (m_nextLabel != nullptr) {
        const std::vector<std::string> labels = m_station->WaitingLabels();
        if (labels != m_labelsShown) {
            std::string text;
            for (const std::string& label : labels) {
                text += (text.empty() ? "" : "  ") + label;
            }
            m_nextLabel->setText(Q(text));
            m_labelsShown = labels;
            ++m_widgetUpdates;
        }
    }
    m_widgetUpdates += SetVisible(m_status, views.empty());

    // A board being written needs its bar and time moved; otherwise only the rate changes,
    // slowly: the window then sleeps until the station reports something.
    const int period = totals.running > 0 ? kRefreshMs : 60'000;
    // start() begins the countdown anew. Calling it at each Refresh() would put the tick off again
    // and again while changes come in faster than the period.
    if (!m_timer->isActive() || m_timer->interval() != period) {
        m_timer->start(period);
    }
}

void QtStationWindow::Relayout() {
    const int count = static_cast<int>(m_order.size());
    for (auto& [location, tile] : m_tiles) {
        m_gridLayout->removeWidget(tile);
    }
    if (count == 0) {
        return;
    }
    // The column count that gives the largest tiles in the grid's area, a tile a little
    // wider than high.
    const double width = std::max(m_grid->width(), 200);
    const double height = std::max(m_grid->height(), 150);
    int best = 1;
    double bestSize = 0;
    for (int columns = 1; columns <= count; ++columns) {
        const int rows = (count + columns - 1) / columns;
        // The size is the tile's width, cut to 1.35 times its height. Four tiles in 800 by 600
        // give 202.5 for one column, 400 for two, 266.7 for three and 200 for four, so two columns
        // win.
        const double size = std::min(width / columns, height / rows * 1.35);
        // The margin of half a pixel leaves near ties with the smaller number of columns.
        if (size > bestSize + 0.5) {
            bestSize = size;
            best = columns;
        }
    }
    for (int k = 0; k < count; ++k) {
        QtStationTile* tile = m_tiles[m_order[static_cast<std::size_t>(k)]];
        m_gridLayout->addWidget(tile, k / best, k % best);
        tile->show();
    }
    for (int c = 0; c < best; ++c) {
        m_gridLayout->setColumnStretch(c, 1);
    }
    const int rows = (count + best - 1) / best;
    for (int r = 0; r < rows; ++r) {
        m_gridLayout->setRowStretch(r, 1);
    }
    // ApplyFonts() reads the column count from this property, so it must be set before the call.
    setProperty("columns", best);
    ApplyFonts();
}

void QtStationWindow::ApplyFonts() {
    // At least 1, so that rows is never 0 as a divisor below.
    const int count = std::max<int>(static_cast<int>(m_order.size()), 1);
    const int columns = std::max(property("columns").toInt(), 1);
    const int rows = (count + columns - 1) / columns;
    const int tileHeight = std::max(m_grid->height(), 150) / rows;
    const int tileWidth = std::max(m_grid->width(), 200) / columns;
    // Sizes are shares of the tile's height or width, whichever gives less, then held within
    // limits. Four tiles in two columns on 800 by 600 are 300 high and 400 wide: the title gets
    // min(66, 72) = 66 pixels, the state min(51, 56) = 51, and the small text, from the height
    // alone, 21.
    const int title = std::clamp(std::min(tileHeight * 22 / 100, tileWidth * 18 / 100), 14, 110);
    const int state = std::clamp(std::min(tileHeight * 17 / 100, tileWidth * 14 / 100), 12, 80);
    const int small = std::clamp(tileHeight * 7 / 100, 10, 24);
    for (auto& [location, tile] : m_tiles) {
        tile->SetFontSizes(title, state, small);
    }
}

void QtStationWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The best column count depends on the grid's shape, so a resize places the tiles again and
    // does not just change their fonts.
    if (!m_order.empty()) {
        Relayout();
    }
}

void QtStationWindow::FlashAgain() {
    // Enter comes here without the button, so disabling the button alone would not hold it back
    // once closing has begun.
    if (m_station != nullptr && !m_stop.load()) {
        m_station->FlashAgain();
    }
}

void QtStationWindow::TakeLabel() {
    // Whole, as scanned: the station trims it, and refuses one too long (its tile says so).
    const QString text = m_labelEntry->text();
    m_labelEntry->clear();
    if (m_station == nullptr) {
        return;
    }
    m_station->GiveLabel(text.toStdString());
    Refresh();
}

void QtStationWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // When scanning, Enter ends a label. QLineEdit lets the key travel on to the window, so
        // flashing here would start again with each scan.
        if (!m_scan) {
            FlashAgain();
        }
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        event->accept();  // the window is closed on purpose only
        return;
    }
    QWidget::keyPressEvent(event);
}

void QtStationWindow::closeEvent(QCloseEvent* event) {
    // The second pass: RunEnded() has set the flag, so the close is let through.
    if (m_runEnded) {
        event->accept();
        return;
    }
    event->ignore();
    if (m_closeWanted) {
        return;  // already ending
    }
    const bool writing = m_station != nullptr && m_station->GetTotals().running > 0;
    // Asked only while a board is being written. confirmClose, when set, answers in place of the
    // box; in the box, No is the default button.
    if (writing) {
        const bool yes = confirmClose
                             ? confirmClose()
                             : QMessageBox::question(
                                   this, ApplicationName(),
                                   Q(StationMessage(StationText::CloseWhileWriting)),
                                   QMessageBox::Yes | QMessageBox::No,
                                   QMessageBox::No) == QMessageBox::Yes;
        if (!yes) {
            return;
        }
    }
    // From here the window waits: it stays open until RunEnded() sees m_closeWanted and calls
    // close() again.
    m_closeWanted = true;
    m_flashAgain->setEnabled(false);
    m_stop.store(true);
}

void QtStationWindow::RunEnded(const station::StationResult& result) {
    // Must run on the window's thread, as it changes widgets directly. The flag is set first, for
    // the close() below would otherwise be refused.
    m_runEnded = true;
    Refresh();
    // Stopped after Refresh(), which starts the timer.
    m_timer->stop();
    m_flashAgain->setEnabled(false);
    if (!result.error.empty()) {
        // The record could not be kept, or the adapters not watched: the station stopped.
        m_status->setText(Q(result.error));
        m_status->setStyleSheet(QStringLiteral("color: #fca5a5;"));
        // Refresh() hides the status line when there are tiles, so it is shown again for the
        // error.
        m_status->show();
    }
    // If the user has not asked to close, the window stays with the final state, and the next
    // close is accepted at once.
    if (m_closeWanted) {
        close();
    }
}

}  // namespace tamberlow
