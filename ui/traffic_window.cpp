/*
 * A viewer for bus traffic. CTrafficModel is a table of modbus::TrafficEntry items that drops its
 * oldest rows beyond a fixed capacity. CTrafficWindow registers m_buffer as a traffic listener on
 * the master and polls it every kRefreshMs milliseconds. Each Refresh shows the master's
 * statistics, then moves the buffered entries into the model unless the window is paused; while
 * paused, the buffer keeps collecting. Copy and Save format rows with FormatTrafficLine, and a
 * save is written for the owner alone. The destructor stops the timer before it removes the
 * listener.
 */
#include "ui/traffic_window.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "app/atomic_file.h"
#include "app/private_exception.h"
#include "modbus/modbus_interface.h"
#include "ui/window_utils.h"

namespace {

constexpr int kRefreshMs = 100;
const QColor kErrorText(200, 0, 0);

// Looks up a message text by key and converts it to a QString.
QString Text(const char* key) {
    return ToQ(g_resources.GetMessageText(key));
}

QString LocalTime(int64_t wallUs) {
    // wallUs is microseconds since the epoch, and the integer division truncates to milliseconds,
    // so 1 001 500 µs shows as second 1, millisecond 001, in local time.
    return QDateTime::fromMSecsSinceEpoch(wallUs / 1000).toString("HH:mm:ss.zzz");
}

}  // namespace

// ---- the model ----

CTrafficModel::CTrafficModel(size_t capacity, QObject* parent)
    : QAbstractTableModel(parent), m_capacity(std::max<size_t>(capacity, 1)) {
    // The column titles are filled at once, so the header has its texts before any language
    // change.
    RefreshTitles();
}

void CTrafficModel::Append(std::vector<modbus::TrafficEntry> entries) {
    if (entries.empty()) return;
    // A batch larger than the ring keeps only its own newest entries.
    if (entries.size() > m_capacity)
        entries.erase(entries.begin(),
                      entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - m_capacity));
    // After the trim above the batch is never larger than the capacity, so excess never exceeds
    // the rows held. For example, with a capacity of 5, 3 rows held and 4 arriving, excess is 2:
    // rows 0 and 1 go and 5 rows remain.
    const size_t excess = m_entries.size() + entries.size() > m_capacity
                              ? m_entries.size() + entries.size() - m_capacity
                              : 0;
    if (excess > 0) {
        // The removal is announced before the erase, as Qt requires, so that views drop those rows
        // first.
        beginRemoveRows({}, 0, static_cast<int>(excess) - 1);
        m_entries.erase(m_entries.begin(), m_entries.begin() + static_cast<std::ptrdiff_t>(excess));
        endRemoveRows();
    }
    const int first = static_cast<int>(m_entries.size());
    // The new rows are always added at the end, after any removal.
    beginInsertRows({}, first, first + static_cast<int>(entries.size()) - 1);
    std::move(entries.begin(), entries.end(), std::back_inserter(m_entries));
    endInsertRows();
}

void CTrafficModel::Clear() {
    beginResetModel();
    m_entries.clear();
    endResetModel();
}

void CTrafficModel::RefreshTitles() {
    m_titles = {Text("traffic.col.time"), Text("traffic.col.dir"), Text("traffic.col.bytes"),
                Text("traffic.col.meaning"), Text("traffic.col.ms")};
    // The signal covers every column, so the view redraws all titles after a language change.
    emit headerDataChanged(Qt::Horizontal, 0, COLUMN_COUNT - 1);
}

int CTrafficModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_entries.size());
}

int CTrafficModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

QVariant CTrafficModel::data(const QModelIndex& index, int role) const {
    // An invalid index or a row past the end gives an empty value.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const modbus::TrafficEntry& e = At(index.row());
    switch (role) {
        case Qt::DisplayRole:
            switch (index.column()) {
                case COL_TIME:
                    return LocalTime(e.wallUs);
                case COL_DIR:
                    // A direction that is neither TX nor RX shows as "--".
                    return e.direction == modbus::TrafficDirection::TX   ? "TX"
                           : e.direction == modbus::TrafficDirection::RX ? "RX"
                                                                         : "--";
                case COL_BYTES:
                    // Each byte of the text becomes one Latin-1 character.
                    return QString::fromLatin1(e.bytes.data(),
                                               static_cast<qsizetype>(e.bytes.size()));
                case COL_MEANING:
                    return ToQ(e.meaning);
                case COL_MS:
                    // A negative time means the entry has no response time, and the cell stays
                    // empty; 12345 µs shows as "12.3".
                    if (e.responseUs < 0) return {};
                    return QString::number(static_cast<double>(e.responseUs) / 1000.0, 'f', 1);
            }
            return {};
        case Qt::ToolTipRole:
            // Long frames are cut off in their column.
            if (index.column() == COL_BYTES && !e.bytes.empty())
                return QString::fromLatin1(e.bytes.data(), static_cast<qsizetype>(e.bytes.size()));
            return {};
        case Qt::ForegroundRole:
            // An error entry is red in every column.
            if (e.IsError()) return kErrorText;
            return {};
        case Qt::FontRole:
            if (index.column() == COL_BYTES)
                return QFontDatabase::systemFont(QFontDatabase::FixedFont);
            return {};
        case Qt::TextAlignmentRole:
            if (index.column() == COL_MS)
                return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
            return {};
        default:
            return {};
    }
}

QVariant CTrafficModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    // A section outside the titles gives no header text.
    if (section < 0 || section >= m_titles.size()) return {};
    return m_titles[section];
}

// ---- the window ----

CTrafficWindow::CTrafficWindow(CModbusInterface& master, size_t capacity, QWidget* parent)
    : QWidget(parent, Qt::Window),
      m_master(master),
      m_buffer(capacity),
      m_model(capacity),
      m_stats(new QLabel(this)),
      m_pause(new QPushButton(this)),
      m_clear(new QPushButton(this)),
      m_copy(new QPushButton(this)),
      m_save(new QPushButton(this)),
      m_view(new QTableView(this)) {
    ApplyUIFont(this);
    m_stats->setWordWrap(true);
    m_stats->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_pause->setCheckable(true);

    // The view is given a member model, which it does not own.
    m_view->setModel(&m_model);
    m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_view->setWordWrap(false);
    m_view->setShowGrid(false);
    m_view->verticalHeader()->hide();
    // Fixed row heights keep a list of 100 000 rows as quick as a short one.
    m_view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Each row is the font's height plus 4 pixels.
    m_view->verticalHeader()->setDefaultSectionSize(m_view->fontMetrics().height() + 4);
    m_view->horizontalHeader()->setStretchLastSection(false);
    // The meaning column takes the free width; the others are set in digit widths. For example,
    // the time column is 14 digits wide, enough for the 12 characters of "HH:mm:ss.zzz".
    m_view->horizontalHeader()->setSectionResizeMode(CTrafficModel::COL_MEANING,
                                                     QHeaderView::Stretch);
    const int digit = m_view->fontMetrics().horizontalAdvance('0');
    m_view->setColumnWidth(CTrafficModel::COL_TIME, digit * 14);
    m_view->setColumnWidth(CTrafficModel::COL_DIR, digit * 5);
    m_view->setColumnWidth(CTrafficModel::COL_BYTES, digit * 42);
    m_view->setColumnWidth(CTrafficModel::COL_MS, digit * 8);

    auto* buttons = new QHBoxLayout;
    for (QPushButton* b : {m_pause, m_clear, m_copy, m_save}) {
        // With auto-default off, Enter in the window never presses one of these buttons.
        b->setAutoDefault(false);
        buttons->addWidget(b);
    }
    buttons->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_stats);
    layout->addLayout(buttons);
    layout->addWidget(m_view, 1);

    connect(m_pause, &QPushButton::toggled, this, &CTrafficWindow::SetPaused);
    connect(m_clear, &QPushButton::clicked, this, &CTrafficWindow::ClearAll);
    connect(m_copy, &QPushButton::clicked, this, &CTrafficWindow::CopySelection);
    connect(m_save, &QPushButton::clicked, this, &CTrafficWindow::Save);
    auto* copy = new QShortcut(QKeySequence::Copy, m_view);
    // With WidgetShortcut, the copy key works only while the table has the focus.
    copy->setContext(Qt::WidgetShortcut);
    connect(copy, &QShortcut::activated, this, &CTrafficWindow::CopySelection);
    connect(&m_timer, &QTimer::timeout, this, &CTrafficWindow::Refresh);

    // The window is sized to 120 by 60 digit widths.
    resize(digit * 120, digit * 60);
    ApplyLanguage();
    // The listener is added last, once the window is complete; the destructor removes it before
    // m_buffer is destroyed.
    m_master.AddTrafficListener(&m_buffer);
    m_timer.start(kRefreshMs);
}

CTrafficWindow::~CTrafficWindow() {
    // The timer stops first, so no Refresh can run during teardown.
    m_timer.stop();
    m_master.RemoveTrafficListener(&m_buffer);
}

void CTrafficWindow::ApplyLanguage() {
    setWindowTitle(Text("traffic.title"));
    m_pause->setText(Text("traffic.pause"));
    m_clear->setText(Text("traffic.clear"));
    m_copy->setText(Text("traffic.copy"));
    m_save->setText(Text("traffic.save"));
    m_model.RefreshTitles();
    m_stats->setText(ToQ(modbus::StatisticsText(m_master.Statistics())));
}

void CTrafficWindow::Refresh() {
    // The statistics are updated even while the list is paused.
    m_stats->setText(ToQ(modbus::StatisticsText(m_master.Statistics())));
    if (m_paused) return;
    std::vector<modbus::TrafficEntry> entries = m_buffer.Take();
    if (entries.empty()) return;
    // Follow the newest entries only while the user has not scrolled away from them.
    QScrollBar* bar = m_view->verticalScrollBar();
    // This is read before Append, because appending raises the scroll bar's maximum.
    const bool atEnd = bar->value() >= bar->maximum();
    m_model.Append(std::move(entries));
    if (atEnd) m_view->scrollToBottom();
}

void CTrafficWindow::SetPaused(bool paused) {
    m_paused = paused;
    // When SetPaused is called other than from the button, the button is checked to match it; the
    // comparison keeps a call that came from the button's own toggled signal from setting it
    // again.
    if (m_pause->isChecked() != paused) m_pause->setChecked(paused);
    // Entries keep arriving in the buffer meanwhile and show when the list goes on.
    if (!paused) Refresh();
}

void CTrafficWindow::ClearAll() {
    // Discarding the buffered entries keeps them from reappearing after the clear.
    m_buffer.Take();
    m_model.Clear();
    // The following Refresh shows the reset statistics and takes only entries that arrived after
    // the clear.
    m_master.ResetStatistics();
    Refresh();
}

QString CTrafficWindow::SelectionText() const {
    // The selected rows are sorted by row number so that the copied text follows the list's order.
    QModelIndexList rows = m_view->selectionModel()->selectedRows();
    std::sort(rows.begin(), rows.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    QString text;
    for (const QModelIndex& row : rows)
        text += ToQ(modbus::FormatTrafficLine(m_model.At(row.row()))) + '\n';
    return text;
}

void CTrafficWindow::CopySelection() {
    const QString text = SelectionText();
    if (!text.isEmpty()) QApplication::clipboard()->setText(text);
}

bool CTrafficWindow::SaveTo(const std::string& path) {
    std::string text;
    // The file holds every row in the model, not just the selection; entries still waiting in the
    // buffer during a pause are not included.
    for (int row = 0; row < m_model.rowCount(); ++row)
        text += modbus::FormatTrafficLine(m_model.At(row)) + '\n';
    try {
        // The reply bytes hold the network key: the file is the owner's alone.
        WriteFileReplacing(path, text, FileAccess::OwnerOnly);
        return true;
    } catch (const CPrivateException& e) {
        // On failure the error names the path and gives its reason, and false is returned.
        ShowError(this, g_resources.Message("traffic.saveerr", {path, e.Message()}),
                  MessageIcon::Error);
    }
    return false;
}

void CTrafficWindow::Save() {
    const QString title = Text("traffic.save");
    const QString filter = FileDialogFilter(g_resources.GetMessageText("traffic.savefilter"));
    std::string path;
    // When m_fileChooser is set, it supplies the path instead of the file dialog.
    if (m_fileChooser) {
        path = m_fileChooser(title, filter);
    } else {
        QFileDialog dialog(this, title, FileDialogFolder(), filter);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setDefaultSuffix("txt");
        // A cancelled dialog leaves the path empty, and nothing is saved.
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            path = FromQ(dialog.selectedFiles().first());
    }
    RememberFileDialogFolder(path);
    if (!path.empty()) SaveTo(path);
}
