// The size and place of a resizable top-level window: its template's size shrunk to the screen,
// and where the user left it when that still fits the screens.
#pragma once

#include <QRect>
#include <QSize>

class QMenu;
class QWidget;

// The part of the screen a window may cover with its content: the available area less the
// window manager's frame (guessed until the window has one).
QRect ContentArea(const QWidget* window);
// The template's size, never larger than the content area of the window's screen.
QSize FitToScreen(const QWidget* window, QSize wanted);
// Sizes the window to its template (fitted) or, where the saved place fits one of the current
// screens, to where the user left it; maximised again when it was.
void RestorePlacement(QWidget* window, const char* name, QSize wanted);
void SavePlacement(const QWidget* window, const char* name);
// "x,y,width,height[,max]" and back; an unreadable text gives an empty rectangle.
QString PlacementText(const QRect& geometry, bool maximised);
QRect PlacementRect(const QString& text, bool* maximised);
// Home and End in a pop-up menu go to its first and last item, Enter picks the active one.
void AddMenuHomeEnd(QMenu* menu);
