/*
 * A small tooltip-coloured note that shows a count, or a count against a limit, as a message text.
 * Its size always follows its text: SetCount and SetLimit store the value, resize the window to
 * the new text and repaint. Text() picks the template, and FitToText and paintEvent both use it,
 * so the measured text and the drawn text are the same.
 */
#include "ui/popup_window.h"

#include <QPainter>

#include "platform/message_format.h"
#include "ui/window_utils.h"

namespace {}

CPopupWindow::CPopupWindow(QWidget* parent, int x, int y) : QWidget(parent) {
    setObjectName("popup");
    setFont(GetUIFont());
    // Clicks pass through the note to whatever lies under it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    move(x, y);
    FitToText();
    show();
    raise();
}

QString CPopupWindow::Text() const {
    // A limit of 0 or less shows the count alone; an empty limit template falls back to the count
    // alone too.
    if (m_limit > 0) {
        const std::string limited =
            g_resources.GetMessageText(m_characters ? "pup.limitchars" : "pup.limit");
        if (!limited.empty())
            return ToQ(platform::FormatMessageText(limited, {int32_t{m_count}, int32_t{m_limit}}));
    }
    const std::string templ = g_resources.GetMessageText("pup.count");
    return ToQ(platform::FormatMessageText(templ, {int32_t{m_count}}));
}

void CPopupWindow::SetLimit(int limit) {
    m_limit = limit;
    FitToText();
    update();
}

void CPopupWindow::SetCount(int count) {
    m_count = count;
    FitToText();
    update();
}

// The window always has exactly the size of its text, so it grows only when the text does.
void CPopupWindow::FitToText() {
    // The size is measured with this widget's own font, the same font the painter draws with.
    const QSize size = fontMetrics().size(Qt::TextSingleLine, Text());
    if (size != this->size()) resize(size);
}

void CPopupWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::ToolTipBase));
    painter.setPen(palette().color(QPalette::ToolTipText));
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, Text());
}
