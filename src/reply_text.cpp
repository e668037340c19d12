#include "reply_text.hpp"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

#include "client.hpp"

namespace quorvel {
namespace {

// The reply's caret, which a label keeps to itself: it is moved here, on
// the label's own laid-out text, so that a screen reader can be told where
// it went. The anchor is the selection's other end.
int reply_caret = 0;
int reply_anchor = 0;

// The text that the label lays out and paints: its lines, as shown.
QTextDocument* reply_document() { return out->findChild<QTextDocument*>(); }

// Where the label's text begins inside it.
QPoint reply_origin() { return out->contentsRect().topLeft(); }

// Where the character at `at` (in UTF-16 units) lies in the reply; null
// past its end. A character drawn together with others (a letter and its
// combining marks, the emoji of a joined sequence) has the box of what
// shows them.
QRect character_box(int at) {
  const QTextBlock block = reply_document()->findBlock(at);
  QTextLayout* layout = block.layout();
  if (!block.isValid() || layout == nullptr) {
    return {};
  }
  reply_document()->documentLayout()->blockBoundingRect(block);  // lays it out
  const int inside = at - block.position();
  const int first =
      layout->isValidCursorPosition(inside) ? inside : layout->previousCursorPosition(inside);
  const QTextLine line = layout->lineForTextPosition(first);
  if (!line.isValid()) {
    return {};
  }
  const qreal left = line.cursorToX(first);
  const qreal right = line.cursorToX(layout->nextCursorPosition(first));
  const QRectF box(layout->position() + QPointF(std::min(left, right), line.y()),
                   QSizeF(std::abs(right - left), line.height()));
  return {reply_origin() + box.topLeft().toPoint(), box.size().toSize()};
}

// Moves the caret to `caret`, selecting from `anchor` to it, and tells a
// screen reader of the move and of any selection.
void move_reply_caret(int anchor, int caret) {
  const bool had_selection = reply_anchor != reply_caret;
  reply_anchor = anchor;
  reply_caret = caret;
  out->setSelection(anchor, caret - anchor);
  // In the characters that a screen reader counts.
  const QString shown = out->text();
  QAccessibleTextCursorEvent moved(out, character_offset(shown, caret));
  QAccessible::updateAccessibility(&moved);
  if (had_selection || anchor != caret) {
    QAccessibleTextSelectionEvent selected(out, character_offset(shown, std::min(anchor, caret)),
                                           character_offset(shown, std::max(anchor, caret)));
    QAccessible::updateAccessibility(&selected);
  }
}

// The caret keys of a text, and where each moves the caret; the keys that
// select keep the anchor.
struct CaretKey {
  QKeySequence::StandardKey key;
  QTextCursor::MoveOperation move;
  bool selects;
};
constexpr CaretKey caret_keys[] = {
    {QKeySequence::MoveToNextChar, QTextCursor::NextCharacter, false},
    {QKeySequence::MoveToPreviousChar, QTextCursor::PreviousCharacter, false},
    {QKeySequence::MoveToNextWord, QTextCursor::NextWord, false},
    {QKeySequence::MoveToPreviousWord, QTextCursor::PreviousWord, false},
    {QKeySequence::MoveToNextLine, QTextCursor::Down, false},
    {QKeySequence::MoveToPreviousLine, QTextCursor::Up, false},
    {QKeySequence::MoveToStartOfLine, QTextCursor::StartOfLine, false},
    {QKeySequence::MoveToEndOfLine, QTextCursor::EndOfLine, false},
    {QKeySequence::MoveToStartOfDocument, QTextCursor::Start, false},
    {QKeySequence::MoveToEndOfDocument, QTextCursor::End, false},
    {QKeySequence::SelectNextChar, QTextCursor::NextCharacter, true},
    {QKeySequence::SelectPreviousChar, QTextCursor::PreviousCharacter, true},
    {QKeySequence::SelectNextWord, QTextCursor::NextWord, true},
    {QKeySequence::SelectPreviousWord, QTextCursor::PreviousWord, true},
    {QKeySequence::SelectNextLine, QTextCursor::Down, true},
    {QKeySequence::SelectPreviousLine, QTextCursor::Up, true},
    {QKeySequence::SelectStartOfLine, QTextCursor::StartOfLine, true},
    {QKeySequence::SelectEndOfLine, QTextCursor::EndOfLine, true},
    {QKeySequence::SelectStartOfDocument, QTextCursor::Start, true},
    {QKeySequence::SelectEndOfDocument, QTextCursor::End, true},
};

// Moves the reply's caret for a caret key; returns false for any other
// key, which the label handles itself.
bool move_caret_by_key(const QKeyEvent* key) {
  if (key->matches(QKeySequence::SelectAll)) {
    move_reply_caret(0, static_cast<int>(out->text().size()));
    return true;
  }
  for (const CaretKey& known : caret_keys) {
    if (key->matches(known.key)) {
      QTextCursor cursor(reply_document());
      cursor.setPosition(reply_caret);
      cursor.movePosition(known.move);
      move_reply_caret(known.selects ? reply_anchor : cursor.position(), cursor.position());
      return true;
    }
  }
  return false;
}

// After a click or a drag in the reply: the caret is where the selection
// ends, or where the click was.
void follow_pointer(const QMouseEvent* mouse) {
  if (out->hasSelectedText()) {
    const int start = out->selectionStart();
    const int end = start + static_cast<int>(out->selectedText().size());
    const bool backwards = reply_anchor == end && reply_caret != end;
    move_reply_caret(backwards ? end : start, backwards ? start : end);
    return;
  }
  const int at = reply_document()->documentLayout()->hitTest(
      mouse->position() - QPointF(reply_origin()), Qt::FuzzyHit);
  move_reply_caret(std::max(at, 0), std::max(at, 0));
}

// The context menu of a selectable text, at `at` in the reply, from the
// mouse or the keyboard (the Menu key, Shift+F10): Copy, while something is
// selected, and Select All, which moves the caret as Ctrl+A does.
void show_reply_menu(const QPoint& at) {
  QMenu menu(out);
  QAction* copy = menu.addAction(QCoreApplication::translate("Reply menu", "Copy"), [] {
    // The label gives its lines' ends as paragraph separators.
    QApplication::clipboard()->setText(
        out->selectedText().replace(QChar::ParagraphSeparator, QLatin1Char('\n')));
  });
  copy->setShortcut(QKeySequence::Copy);
  copy->setEnabled(out->hasSelectedText());
  QAction* all = menu.addAction(QCoreApplication::translate("Reply menu", "Select All"),
                                [] { move_reply_caret(0, static_cast<int>(out->text().size())); });
  all->setShortcut(QKeySequence::SelectAll);
  menu.exec(out->mapToGlobal(at));
}

// How wide the frame is that shows the keyboard in the reply, as the
// fields show it, and the room that the reply keeps for it.
constexpr int focus_frame = 2;

// Draws the focus frame round the part of the reply that is in sight: a
// reply wider or taller than the window is cut off at its edges.
void draw_focus_frame() {
  QPainter painter(out);
  const QColor colour = out->palette().color(QPalette::Highlight);
  const QRect seen = out->visibleRegion().boundingRect();
  painter.fillRect(QRect(seen.topLeft(), QSize(seen.width(), focus_frame)), colour);
  painter.fillRect(QRect(seen.left(), seen.bottom() - focus_frame + 1, seen.width(), focus_frame),
                   colour);
  painter.fillRect(QRect(seen.topLeft(), QSize(focus_frame, seen.height())), colour);
  painter.fillRect(QRect(seen.right() - focus_frame + 1, seen.top(), focus_frame, seen.height()),
                   colour);
}

bool painting_reply = false;  // while the label paints itself under the focus frame

// Qt's event filters are objects; this one hands the reply's keys and clicks
// to the caret, and paints the focus frame over the label's own painting.
struct ReplyCaret final : QObject {
  bool eventFilter(QObject* /*receiver*/, QEvent* event) override {
    switch (event->type()) {
      case QEvent::KeyPress:
        // Shift+F10 opens the context menu, as the Menu key does, at the caret.
        if (const auto* key = static_cast<QKeyEvent*>(event);
            key->key() == Qt::Key_F10 && key->modifiers() == Qt::ShiftModifier) {
          show_reply_menu(character_box(reply_caret).center());
          return true;
        }
        return move_caret_by_key(static_cast<QKeyEvent*>(event));
      case QEvent::MouseButtonRelease:
        follow_pointer(static_cast<QMouseEvent*>(event));
        return false;
      case QEvent::FocusIn:
      case QEvent::FocusOut:
        out->update();
        return false;
      case QEvent::Paint:
        if (painting_reply || !out->hasFocus()) {
          return false;
        }
        painting_reply = true;
        QCoreApplication::sendEvent(out, event);
        painting_reply = false;
        draw_focus_frame();
        return true;
      default:
        return false;
    }
  }
};

// What a screen reader gets of the reply: its text, read-only and
// selectable, its caret and where each character lies, through a Text
// interface, where Qt gives a label only a name. Qt's accessibility is made
// of objects; this one only reads the label.
struct ReplyText final : QAccessibleWidget, QAccessibleTextInterface {
  explicit ReplyText(QLabel* reply) : QAccessibleWidget(reply, QAccessible::StaticText) {}
  QLabel* label() const { return static_cast<QLabel*>(widget()); }

  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::TextInterface) {
      return static_cast<QAccessibleTextInterface*>(this);
    }
    return QAccessibleWidget::interface_cast(type);
  }
  QAccessible::State state() const override {
    QAccessible::State now = QAccessibleWidget::state();
    now.readOnly = true;
    now.selectableText = true;
    return now;
  }
  using QAccessibleWidget::text;

  // Offsets as the Text interface counts them, whole characters, from and
  // to the label's UTF-16 units. An offset outside the text stays outside.
  int units(int characters) const { return unit_offset(label()->text(), characters); }
  int characters(int units) const { return character_offset(label()->text(), units); }

  QString text(int start, int end) const override {
    const int from = units(start);
    return label()->text().mid(from, units(end) - from);
  }
  int characterCount() const override {
    return character_offset(label()->text(), static_cast<int>(label()->text().size()));
  }
  // Qt finds characters (a letter with its marks, or an emoji sequence, is
  // one), words and lines in UTF-16 units, over the text that text(0,
  // characterCount()) gives whole.
  QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundary, int* start,
                           int* end) const override {
    QString found = QAccessibleTextInterface::textBeforeOffset(units(offset), boundary, start, end);
    *start = characters(*start);
    *end = characters(*end);
    return found;
  }
  QString textAtOffset(int offset, QAccessible::TextBoundaryType boundary, int* start,
                       int* end) const override {
    QString found = QAccessibleTextInterface::textAtOffset(units(offset), boundary, start, end);
    *start = characters(*start);
    *end = characters(*end);
    return found;
  }
  QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundary, int* start,
                          int* end) const override {
    QString found = QAccessibleTextInterface::textAfterOffset(units(offset), boundary, start, end);
    *start = characters(*start);
    *end = characters(*end);
    return found;
  }
  int selectionCount() const override { return label()->hasSelectedText() ? 1 : 0; }
  void selection(int index, int* start, int* end) const override {
    *start = 0;
    *end = 0;
    if (index == 0 && label()->hasSelectedText()) {
      const int from = label()->selectionStart();
      *start = characters(from);
      *end = characters(from + static_cast<int>(label()->selectedText().size()));
    }
  }
  void setSelection(int /*index*/, int start, int end) override {
    const int from = units(start);
    label()->setSelection(from, units(end) - from);
  }
  void addSelection(int start, int end) override { setSelection(0, start, end); }
  void removeSelection(int /*index*/) override { label()->setSelection(0, 0); }
  int cursorPosition() const override { return characters(reply_caret); }
  void setCursorPosition(int position) override {
    move_reply_caret(units(position), units(position));
  }
  // On the screen, as a screen reader's review and its mouse want it.
  QRect characterRect(int offset) const override {
    const QRect box = character_box(units(offset));
    return box.isNull() ? box : QRect(label()->mapToGlobal(box.topLeft()), box.size());
  }
  int offsetAtPoint(const QPoint& point) const override {
    return characters(reply_document()->documentLayout()->hitTest(
        QPointF(label()->mapFromGlobal(point) - reply_origin()), Qt::ExactHit));
  }
  // Nothing scrolls.
  void scrollToSubstring(int /*start*/, int /*end*/) override {}
  QString attributes(int /*offset*/, int* start, int* end) const override {
    *start = 0;
    *end = characterCount();
    return {};
  }
};

// Gives the reply its accessible side: a description but no name, which
// would be read instead of its text, and the interface that reads the text.
// Qt may have made the label's interface while the label was built, before
// it was the reply; that one goes, so that the next is the reply's.
void expose_reply() {
  out->setAccessibleDescription(QCoreApplication::translate("Screen reader", "The board's reply"));
  QAccessibleInterface* made = QAccessible::queryAccessibleInterface(out);
  if (made != nullptr && made->textInterface() == nullptr) {
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
  }
}

}  // namespace

int character_offset(const QString& text, int units) {
  const auto size = static_cast<int>(text.size());
  if (units <= 0) {
    return units;
  }
  int characters = 0;
  for (int i = 0; i < std::min(units, size); ++i) {
    // The second unit of a pair is the character that the first began.
    characters += i > 0 && text[i].isLowSurrogate() && text[i - 1].isHighSurrogate() ? 0 : 1;
  }
  return characters + std::max(units - size, 0);
}

int unit_offset(const QString& text, int characters) {
  const auto size = static_cast<int>(text.size());
  if (characters <= 0) {
    return characters;
  }
  int units = 0;
  for (int counted = 0; counted < characters; ++counted) {
    if (units >= size) {
      return size + characters - counted;
    }
    units += units + 1 < size && text[units].isHighSurrogate() && text[units + 1].isLowSurrogate()
                 ? 2
                 : 1;
  }
  return units;
}

void make_reply_readable(QLabel* reply) {
  reply->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // Selectable text takes the keyboard only from a click unless told.
  reply->setFocusPolicy(Qt::StrongFocus);
  auto* caret = new ReplyCaret;
  caret->setParent(reply);
  reply->installEventFilter(caret);
  reply->setContentsMargins(focus_frame, focus_frame, focus_frame, focus_frame);
  reply->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(reply, &QWidget::customContextMenuRequested, show_reply_menu);
  expose_reply();
}

void reset_reply_caret() {
  reply_caret = 0;
  reply_anchor = 0;
}

QAccessibleInterface* reply_text_for(QLabel* reply) { return new ReplyText(reply); }

}  // namespace quorvel
