#include "reply_text.hpp"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMouseEvent>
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

// Moves the caret to `caret`, selecting from `anchor` to it, and tells a
// screen reader of the move and of any selection.
void move_reply_caret(int anchor, int caret) {
  const bool had_selection = reply_anchor != reply_caret;
  reply_anchor = anchor;
  reply_caret = caret;
  out->setSelection(anchor, caret - anchor);
  QAccessibleTextCursorEvent moved(out, caret);
  QAccessible::updateAccessibility(&moved);
  if (had_selection || anchor != caret) {
    QAccessibleTextSelectionEvent selected(out, std::min(anchor, caret), std::max(anchor, caret));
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

// Qt's event filters are objects; this one only hands the reply's keys and
// clicks to the caret.
struct ReplyCaret final : QObject {
  bool eventFilter(QObject* /*receiver*/, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      return move_caret_by_key(static_cast<QKeyEvent*>(event));
    }
    if (event->type() == QEvent::MouseButtonRelease) {
      follow_pointer(static_cast<QMouseEvent*>(event));
    }
    return false;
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

  QString text(int start, int end) const override {
    return label()->text().mid(start, end - start);
  }
  int characterCount() const override { return static_cast<int>(label()->text().size()); }
  int selectionCount() const override { return label()->hasSelectedText() ? 1 : 0; }
  void selection(int index, int* start, int* end) const override {
    *start = 0;
    *end = 0;
    if (index == 0 && label()->hasSelectedText()) {
      *start = label()->selectionStart();
      *end = *start + static_cast<int>(label()->selectedText().size());
    }
  }
  void setSelection(int /*index*/, int start, int end) override {
    label()->setSelection(start, end - start);
  }
  void addSelection(int start, int end) override { setSelection(0, start, end); }
  void removeSelection(int /*index*/) override { label()->setSelection(0, 0); }
  int cursorPosition() const override { return reply_caret; }
  void setCursorPosition(int position) override { move_reply_caret(position, position); }
  // On the screen, as a screen reader's review and its mouse want it.
  QRect characterRect(int offset) const override {
    const QTextBlock block = reply_document()->findBlock(offset);
    QTextLayout* layout = block.layout();
    if (!block.isValid() || layout == nullptr) {
      return {};
    }
    reply_document()->documentLayout()->blockBoundingRect(block);  // lays it out
    const int inside = offset - block.position();
    const QTextLine line = layout->lineForTextPosition(inside);
    if (!line.isValid()) {
      return {};
    }
    const qreal left = line.cursorToX(inside);
    const qreal right = line.cursorToX(inside + 1);
    const QRectF box(layout->position() + QPointF(std::min(left, right), line.y()),
                     QSizeF(std::abs(right - left), line.height()));
    return {label()->mapToGlobal(reply_origin() + box.topLeft().toPoint()), box.size().toSize()};
  }
  int offsetAtPoint(const QPoint& point) const override {
    return reply_document()->documentLayout()->hitTest(
        QPointF(label()->mapFromGlobal(point) - reply_origin()), Qt::ExactHit);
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

void make_reply_readable(QLabel* reply) {
  reply->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // Selectable text takes the keyboard only from a click unless told.
  reply->setFocusPolicy(Qt::StrongFocus);
  auto* caret = new ReplyCaret;
  caret->setParent(reply);
  reply->installEventFilter(caret);
  expose_reply();
}

void reset_reply_caret() {
  reply_caret = 0;
  reply_anchor = 0;
}

QAccessibleInterface* reply_text_for(QLabel* reply) { return new ReplyText(reply); }

}  // namespace quorvel
