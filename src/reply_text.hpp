// The reply as the keyboard and a screen reader read it. A label keeps its
// caret to itself and gives a screen reader no more than a name: here the
// output area gets a caret that the caret keys move and Shift selects with,
// and an accessible text that reads the reply, its caret, its selection and
// where each character lies on the screen.
#pragma once

#include <QAccessibleInterface>
#include <QLabel>
#include <QString>

namespace quorvel {

// A screen reader's Text interface counts whole characters (Unicode code
// points); a Qt string counts UTF-16 units, two for a character beyond the
// first plane, such as most emoji. These convert an offset into `text`, from
// units to characters and back; an offset before the text or past its end
// stays as far outside it.
int character_offset(const QString& text, int units);
int unit_offset(const QString& text, int characters);

// Makes `reply` selectable with the mouse and the keyboard, reachable with
// Tab, with a caret that the caret keys move, and gives it its accessible
// side: a description but no name, which would be read instead of its text.
void make_reply_readable(QLabel* reply);

// Puts the caret at the start of a new reply, with nothing selected.
void reset_reply_caret();

// The accessible text of `reply`, for Qt's accessibility factory.
QAccessibleInterface* reply_text_for(QLabel* reply);

}  // namespace quorvel
