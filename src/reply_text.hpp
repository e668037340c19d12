// The reply as the keyboard and a screen reader read it. A label keeps its
// caret to itself and gives a screen reader no more than a name: here the
// output area gets a caret that the caret keys move and Shift selects with,
// and an accessible text that reads the reply, its caret, its selection and
// where each character lies on the screen.
#pragma once

#include <QAccessibleInterface>
#include <QLabel>

namespace quorvel {

// Makes `reply` selectable with the mouse and the keyboard, reachable with
// Tab, with a caret that the caret keys move, and gives it its accessible
// side: a description but no name, which would be read instead of its text.
void make_reply_readable(QLabel* reply);

// Puts the caret at the start of a new reply, with nothing selected.
void reset_reply_caret();

// The accessible text of `reply`, for Qt's accessibility factory.
QAccessibleInterface* reply_text_for(QLabel* reply);

}  // namespace quorvel
