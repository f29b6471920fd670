/*
 * Sizes and places top-level windows within the screens' available areas. The window manager's
 * frame is guessed as fixed margins until a shown window lets it be measured. A placement is
 * stored as the text "x,y,width,height[,max]" through the window settings. RestorePlacement uses
 * the saved rectangle only when it fits a screen and meets the minimum size, and otherwise sizes
 * the window to its template and centres it by hand. It also provides a key filter that gives
 * pop-up menus Home and End.
 */
#include "ui/window_placement.h"

#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QScreen>
#include <QStringList>
#include <QWidget>
#include <algorithm>

#include "app/window_settings.h"

namespace {

// A title bar and borders as most window managers draw them, until the real frame is known.
constexpr int kGuessedTitle = 32;
constexpr int kGuessedBorder = 4;

// Falls back to the primary screen when the window has none, which can still be null when no
// screen exists.
QScreen* ScreenOf(const QWidget* window) {
    QScreen* s = window->screen();
    return s ? s : QGuiApplication::primaryScreen();
}

// Home selects the first enabled, visible non-separator action; End does the same over the
// reversed list, which gives the last one.
class MenuHomeEnd : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key != Qt::Key_Home && key != Qt::Key_End) return false;
        auto* menu = static_cast<QMenu*>(watched);
        QList<QAction*> actions = menu->actions();
        if (key == Qt::Key_End) std::reverse(actions.begin(), actions.end());
        for (QAction* a : actions) {
            if (a->isSeparator() || !a->isEnabled() || !a->isVisible()) continue;
            menu->setActiveAction(a);
            return true;
        }
        // The key is consumed even when no action qualifies, so the menu's own Home and End
        // handling never runs.
        return true;
    }
};

}  // namespace

QRect ContentArea(const QWidget* window) {
    QScreen* s = ScreenOf(window);
    if (!s) return {};
    const QRect free = s->availableGeometry();
    QMargins frame(kGuessedBorder, kGuessedTitle, kGuessedBorder, kGuessedBorder);
    // The real frame is measured only for a shown window whose frame differs from its client area;
    // otherwise the guess is kept.
    if (window->isVisible()) {
        const QRect outer = window->frameGeometry(), inner = window->geometry();
        if (outer != inner)
            frame = QMargins(inner.left() - outer.left(), inner.top() - outer.top(),
                             outer.right() - inner.right(), outer.bottom() - inner.bottom());
    }
    return free.marginsRemoved(frame);
}

QSize FitToScreen(const QWidget* window, QSize wanted) {
    const QRect area = ContentArea(window);
    if (area.isEmpty()) return wanted;
    // The minimum size wins over the screen, so on an area of 1272 by 1012 a wanted 1600 by 900
    // becomes 1272 by 900, or 1400 by 900 if the minimum width is 1400.
    return wanted.boundedTo(area.size()).expandedTo(window->minimumSize());
}

QString PlacementText(const QRect& geometry, bool maximised) {
    QString text = QString("%1,%2,%3,%4")
                       .arg(geometry.x())
                       .arg(geometry.y())
                       .arg(geometry.width())
                       .arg(geometry.height());
    return maximised ? text + ",max" : text;
}

QRect PlacementRect(const QString& text, bool* maximised) {
    const QStringList parts = text.split(',');
    // Set before the numbers are checked, so a fifth field "max" is reported even when the
    // rectangle itself is rejected.
    if (maximised) *maximised = parts.size() == 5 && parts[4].trimmed() == "max";
    if (parts.size() < 4 || parts.size() > 5) return {};
    int v[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        v[i] = parts[i].trimmed().toInt(&ok);
        if (!ok) return {};
    }
    if (v[2] <= 0 || v[3] <= 0) return {};
    return QRect(v[0], v[1], v[2], v[3]);
}

void RestorePlacement(QWidget* window, const char* name, QSize wanted) {
    bool maximised = false;
    const QRect saved =
        PlacementRect(QString::fromStdString(LoadWindowPlacement(name)), &maximised);
    // Widens the saved rectangle by the guessed border on each side and half the guessed title
    // above. For example, (100,50) with a size of 800 by 600 becomes (96,34) with a size of 808 by
    // 616.
    const QRect withTitle = saved.adjusted(-kGuessedBorder, -kGuessedTitle / 2, kGuessedBorder, 0);
    bool fits = false;
    for (QScreen* s : QGuiApplication::screens())
        fits = fits || (!saved.isEmpty() && s->availableGeometry().contains(withTitle));
    const QSize least = window->minimumSize();
    if (fits && saved.width() >= least.width() && saved.height() >= least.height()) {
        window->setGeometry(saved);
    } else {
        window->resize(FitToScreen(window, wanted));
        // Placed by hand: a dialog centres itself before its frame is known, and the title bar
        // of a window as tall as the screen then lies above it.
        const QRect area = ContentArea(window);
        // move positions the outer frame, so the guessed border and title are subtracted; the
        // vertical offset is at least zero, so a window taller than the area starts at its top.
        if (!area.isEmpty())
            window->move(
                area.left() - kGuessedBorder + (area.width() - window->width()) / 2,
                area.top() - kGuessedTitle + std::max(0, (area.height() - window->height()) / 2));
    }
    // Maximising comes after the geometry is set, so un-maximising returns to the restored or
    // fitted size.
    if (maximised) window->setWindowState(window->windowState() | Qt::WindowMaximized);
}

void SavePlacement(const QWidget* window, const char* name) {
    const bool maximised = window->isMaximized();
    // The normal geometry, so that a maximised window comes back to its own size when restored.
    const QRect normal = maximised ? window->normalGeometry() : window->geometry();
    // An empty geometry is not saved, which leaves any earlier placement in place.
    if (normal.isEmpty()) return;
    SaveWindowPlacement(name, PlacementText(normal, maximised).toStdString());
}

void AddMenuHomeEnd(QMenu* menu) {
    // The filter is parented to the menu, so it is deleted together with the menu.
    menu->installEventFilter(new MenuHomeEnd(menu));
}
