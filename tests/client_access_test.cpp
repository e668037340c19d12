// What a screen reader gets of the window, seen through Qt's accessibility
// layer while it is active, as it is for a screen reader, with a handler of
// the test's own in place of the platform's, so that every event that the
// window sends is observed. Offscreen, Qt's accessibility is never active;
// with-accessibility-bus.sh gives it a display and an AT-SPI bus.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "client.hpp"
#include "exchange_support.hpp"
#include "scripted_board.hpp"
#include "window_steps.hpp"

namespace quorvel {
namespace {

using testing::button;
using testing::drop_window;
using testing::ScriptedBoard;
using testing::settle;

struct Seen {
  QAccessible::Event type;
  QObject* object;
  QString inserted;  // for a text update, the text it brought
  int start = -1;    // for a selection, where it begins and ends
  int end = -1;
};
std::vector<Seen> seen;  // every event since the test began

void observe(QAccessibleEvent* event) {
  Seen one{event->type(), event->object(), {}};
  if (event->type() == QAccessible::TextUpdated) {
    one.inserted = static_cast<QAccessibleTextUpdateEvent*>(event)->textInserted();
  } else if (event->type() == QAccessible::TextInserted) {
    one.inserted = static_cast<QAccessibleTextInsertEvent*>(event)->textInserted();
  } else if (event->type() == QAccessible::TextSelectionChanged) {
    const auto* selection = static_cast<QAccessibleTextSelectionEvent*>(event);
    one.start = selection->selectionStart();
    one.end = selection->selectionEnd();
  }
  seen.push_back(one);
}

// How many events of `type` were sent on `object`.
int count_of(QAccessible::Event type, QObject* object) {
  int n = 0;
  for (const Seen& one : seen) {
    n += one.type == type && one.object == object ? 1 : 0;
  }
  return n;
}

class ScreenReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = QAccessible::installUpdateHandler(observe);
    seen.clear();
    start_up();
    settle();
  }
  void TearDown() override {
    drop_window();
    QAccessible::installUpdateHandler(previous_);
  }
  static void click(QWidget* button) {
    testing::printed_by([&] {
      QTest::mouseClick(button, Qt::LeftButton);
      settle();
    });
  }
  // What tells a screen reader of each new reply.
  static QWidget* announcer() {
    for (QWidget* one : win->findChildren<QWidget*>()) {
      if (one->accessibleName() == "Reply") {
        return one;
      }
    }
    return nullptr;
  }
  const testing::WaitLimit limit{std::chrono::milliseconds(300)};

 private:
  QAccessible::UpdateHandler previous_ = nullptr;
};

// The window is a frame named with its title, which a screen reader reads
// as the window's title.
TEST_F(ScreenReaderTest, TheWindowIsAFrameNamedQuorvel) {
  QAccessibleInterface* window = QAccessible::queryAccessibleInterface(win);
  EXPECT_EQ(window->role(), QAccessible::Window);
  EXPECT_EQ(window->text(QAccessible::Name), "QUORVEL");
}

TEST_F(ScreenReaderTest, CaptionsNameTheirFieldsAndThePortSaysItsDefault) {
  for (const auto& [caption, field] :
       {std::pair{b.data(), serie.data()}, {c.data(), episodio.data()}}) {
    QAccessibleInterface* label = QAccessible::queryAccessibleInterface(caption);
    bool labels_it = false;
    for (const auto& [other, relation] : label->relations(QAccessible::Labelled)) {
      labels_it = labels_it || other->object() == field;
    }
    EXPECT_TRUE(labels_it) << caption->text().toStdString();
  }
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(episodio)
                  ->text(QAccessible::Description)
                  .contains(QStringLiteral("1000")));
}

TEST_F(ScreenReaderTest, TheReplyIsReadAsTextAndEachChangeIsAnnounced) {
  ScriptedBoard board(testing::replying("the index\nsecond line"));
  serie->setText(QStringLiteral("127.0.0.1"));
  episodio->setText(QString::number(board.port()));
  click(but);
  ASSERT_TRUE(out);

  QAccessibleInterface* reply = QAccessible::queryAccessibleInterface(out);
  ASSERT_NE(reply, nullptr);
  QAccessibleTextInterface* text = reply->textInterface();
  ASSERT_NE(text, nullptr) << "a name alone hides the reply";
  EXPECT_EQ(text->text(0, text->characterCount()), "the index\nsecond line");
  // A screen reader reads by word and by line, between two offsets.
  EXPECT_EQ(text->text(4, 9), "index");
  EXPECT_EQ(text->text(10, 16), "second");
  EXPECT_EQ(reply->text(QAccessible::Name), "") << "nothing is read instead of the text";
  EXPECT_TRUE(reply->state().readOnly);
  EXPECT_TRUE(reply->state().selectableText);
  text->setSelection(0, 4, 9);
  EXPECT_EQ(out->selectedText(), "index") << "selected from the screen reader";
  int start = 0;
  int end = 0;
  text->selection(0, &start, &end);
  EXPECT_EQ(std::pair(start, end), std::pair(4, 9));

  board.set_script(testing::replying("found"));
  seen.clear();
  click(button("Search"));
  // Qt writes a line break in a text event as a paragraph separator.
  bool announced = false;
  for (const Seen& one : seen) {
    announced = announced || (one.object == out &&
                              QString(one.inserted).replace(QChar::ParagraphSeparator, u'\n') ==
                                  "result:\nfound");
  }
  EXPECT_TRUE(announced) << "a text event on the reply brings its new text";
}

// Orca speaks a notification when it shows, wherever the keyboard is; an
// alert it does not speak at all.
TEST_F(ScreenReaderTest, ShowingTheNoticeShowsANotification) {
  const unsigned short nobody = testing::closed_port();
  serie->setText(QStringLiteral("127.0.0.1"));
  episodio->setText(QString::number(nobody));
  seen.clear();
  click(but);
  ASSERT_TRUE(notice->isVisible());
  EXPECT_EQ(QAccessible::queryAccessibleInterface(notice)->role(), QAccessible::Notification);
  EXPECT_EQ(count_of(QAccessible::ObjectShow, notice), 1);
  EXPECT_EQ(count_of(QAccessible::ObjectShow, announcer()), 0)
      << "a failed Connect brings no reply to hear";
}

// Escape hides the notice, which a screen reader would not hear of: it is
// told as a notification of its own, "Notice", "Dismissed.".
TEST_F(ScreenReaderTest, EscapeDismissingTheNoticeIsTold) {
  serie->setText(QStringLiteral("127.0.0.1"));
  episodio->setText(QString::number(testing::closed_port()));
  click(but);
  ASSERT_TRUE(notice->isVisible());
  QWidget* told = nullptr;
  for (QWidget* one : win->findChildren<QWidget*>()) {
    told = one->accessibleDescription() == "Dismissed." ? one : told;
  }
  ASSERT_NE(told, nullptr);
  QAccessibleInterface* notification = QAccessible::queryAccessibleInterface(told);
  EXPECT_EQ(notification->role(), QAccessible::Notification);
  EXPECT_EQ(notification->text(QAccessible::Name), "Notice");
  seen.clear();
  req->setFocus();
  QTest::keyClick(req, Qt::Key_Escape);
  settle();
  EXPECT_FALSE(notice->isVisible());
  EXPECT_EQ(count_of(QAccessible::ObjectShow, told), 1);
  EXPECT_FALSE(told->isVisible()) << "nothing of it is seen";
  QTest::keyClick(req, Qt::Key_Escape);
  settle();
  EXPECT_EQ(count_of(QAccessible::ObjectShow, told), 1) << "no notice, nothing dismissed";
}

// What a screen reader hears of a notification over AT-SPI is its showing:
// a notice that comes while another is still shown is shown anew.
TEST_F(ScreenReaderTest, ANoticeOverANoticeIsShownAnew) {
  serie->setText(QStringLiteral("127.0.0.1"));
  episodio->setText(QString::number(testing::closed_port()));
  click(but);
  ASSERT_TRUE(notice->isVisible());
  seen.clear();
  req->setText(QStringLiteral("a_b"));
  click(button("Post"));
  ASSERT_TRUE(notice->isVisible());
  EXPECT_EQ(count_of(QAccessible::ObjectShow, notice), 1) << "the name's warning";
  click(button("Search"));
  EXPECT_EQ(count_of(QAccessible::ObjectShow, notice), 2) << "the failed search";
}

// Each reply that an exchange brings is told as a notification, which a
// screen reader speaks with the keyboard left in the request field; a
// failure brings none, since the notice speaks.
TEST_F(ScreenReaderTest, EachNewReplyIsToldAsANotification) {
  ScriptedBoard board(testing::replying("the index\nsecond line"));
  serie->setText(QStringLiteral("127.0.0.1"));
  episodio->setText(QString::number(board.port()));
  seen.clear();
  click(but);
  QWidget* told = announcer();
  ASSERT_NE(told, nullptr);
  QAccessibleInterface* notification = QAccessible::queryAccessibleInterface(told);
  EXPECT_EQ(notification->role(), QAccessible::Notification);
  EXPECT_EQ(count_of(QAccessible::ObjectShow, told), 1);
  EXPECT_EQ(notification->text(QAccessible::Description), "the index\nsecond line");
  EXPECT_FALSE(told->isVisible()) << "nothing of it is seen";

  for (const auto& [action, reply] : {std::pair{"Search", "found"}, {"Home", "the index"}}) {
    board.set_script(testing::replying(reply));
    click(button(action));
    EXPECT_EQ(notification->text(QAccessible::Description),
              QString::fromStdString(reply_heard(out->text().toStdString())))
        << action;
  }
  EXPECT_EQ(count_of(QAccessible::ObjectShow, told), 3);
  const unsigned short listening = port;
  port = testing::closed_port();
  click(button("Search"));
  port = listening;
  EXPECT_EQ(count_of(QAccessible::ObjectShow, told), 3) << "no reply came";
}

// In the reply, the caret keys move a caret that a screen reader follows,
// Shift selects, and every character has its box on the screen, while the
// reply shows as it did.
TEST_F(ScreenReaderTest, TheReplyHasACaretAndCharacterBoxes) {
  ScriptedBoard board(testing::replying("the index\nsecond line"));
  serie->setText(QStringLiteral("127.0.0.1"));
  episodio->setText(QString::number(board.port()));
  click(but);
  QAccessibleTextInterface* text = QAccessible::queryAccessibleInterface(out)->textInterface();
  out->setFocus();
  seen.clear();
  QTest::keyClick(out, Qt::Key_Down);
  EXPECT_EQ(count_of(QAccessible::TextCaretMoved, out), 1);
  // The lines are centred: Down keeps the caret's place across, within the
  // longer line below.
  EXPECT_EQ(text->cursorPosition(), 11);
  QTest::keyClick(out, Qt::Key_Home);
  EXPECT_EQ(text->cursorPosition(), 10) << "the start of the second line";
  QTest::keyClick(out, Qt::Key_Right, Qt::ControlModifier);
  EXPECT_EQ(text->cursorPosition(), 17) << "a word on";
  QTest::keyClick(out, Qt::Key_End, Qt::ShiftModifier);
  int start = 0;
  int end = 0;
  text->selection(0, &start, &end);
  EXPECT_EQ(std::pair(start, end), std::pair(17, 21));
  EXPECT_EQ(out->selectedText(), "line") << "selected as a screen reader is told";
  EXPECT_GE(count_of(QAccessible::TextSelectionChanged, out), 1);
  EXPECT_EQ(out->text(), "the index\nsecond line");
  QTest::keyClick(out, Qt::Key_A, Qt::ControlModifier);
  text->selection(0, &start, &end);
  EXPECT_EQ(std::pair(start, end), std::pair(0, 21)) << "Ctrl+A";
  EXPECT_EQ(text->cursorPosition(), 21);

  const QRect first = text->characterRect(0);
  const QRect second_line = text->characterRect(10);
  EXPECT_FALSE(first.isEmpty());
  EXPECT_FALSE(second_line.isEmpty());
  EXPECT_GT(second_line.top(), first.top()) << "a line lower";
  EXPECT_TRUE(QRect(out->mapToGlobal(QPoint(0, 0)), out->size()).contains(second_line))
      << "on the reply, on the screen";
  EXPECT_EQ(text->offsetAtPoint(second_line.center()), 10);
}

// The reply's caret as a screen reader and a mouse user meet it: a word
// selected by Ctrl+Shift+Right, the selection's end told again as a caret
// key clears it, the caret at the end of a selection dragged left to right,
// and at the start of each new reply.
TEST_F(ScreenReaderTest, TheReplysCaretFollowsSelectionsAndStartsEachReplyAtItsStart) {
  ScriptedBoard board(testing::replying("the index\nsecond line"));
  serie->setText(QStringLiteral("127.0.0.1"));
  episodio->setText(QString::number(board.port()));
  click(but);
  QAccessibleTextInterface* text = QAccessible::queryAccessibleInterface(out)->textInterface();
  out->setFocus();
  seen.clear();
  int start = -1;
  int end = -1;
  QTest::keyClick(out, Qt::Key_Right, Qt::ControlModifier | Qt::ShiftModifier);
  text->selection(0, &start, &end);
  EXPECT_EQ(std::pair(start, end), std::pair(0, 4)) << "Ctrl+Shift+Right selects a word";
  EXPECT_EQ(text->cursorPosition(), 4);
  EXPECT_EQ(out->selectedText(), "the ");
  // The label's own text control tells of a change as well as the reply's
  // caret does: a selection cleared is told as often as one made.
  const int on_selecting = count_of(QAccessible::TextSelectionChanged, out);
  EXPECT_GE(on_selecting, 1);
  QTest::keyClick(out, Qt::Key_Right);
  EXPECT_FALSE(out->hasSelectedText());
  EXPECT_EQ(text->selectionCount(), 0);
  EXPECT_EQ(count_of(QAccessible::TextSelectionChanged, out), 2 * on_selecting)
      << "a selection cleared by a caret key is told as one made is";
  const auto cleared = std::find_if(seen.rbegin(), seen.rend(), [](const Seen& one) {
    return one.type == QAccessible::TextSelectionChanged;
  });
  ASSERT_NE(cleared, seen.rend());
  EXPECT_EQ(std::pair(cleared->start, cleared->end),
            std::pair(text->cursorPosition(), text->cursorPosition()));

  // Dragged from the first line's second character to the second line's
  // fourth.
  const QPoint from = out->mapFromGlobal(text->characterRect(1).center());
  const QPoint to = out->mapFromGlobal(text->characterRect(13).center());
  QTest::mousePress(out, Qt::LeftButton, {}, from);
  QTest::mouseMove(out, to);
  QTest::mouseRelease(out, Qt::LeftButton, {}, to);
  settle();
  ASSERT_TRUE(out->hasSelectedText()) << "the drag selected nothing";
  text->selection(0, &start, &end);
  EXPECT_LT(start, end);
  EXPECT_EQ(text->cursorPosition(), end) << "at the end of a selection made left to right";

  QTest::keyClick(out, Qt::Key_End, Qt::ControlModifier);
  ASSERT_EQ(text->cursorPosition(), 21);
  click(button("Home"));
  EXPECT_EQ(text->cursorPosition(), 0) << "a new reply's caret";
  EXPECT_EQ(text->selectionCount(), 0);
}

// The Text interface counts whole characters, code points, where Qt counts
// UTF-16 units: past an emoji, a joined emoji sequence and a combining mark,
// every caret move, word, line, selection and box is where a screen reader
// looks for it, in characters.
TEST_F(ScreenReaderTest, TheReplysOffsetsCountWholeCharacters) {
  // Lines from character 0, 16, 22 and 31; 34 characters in all.
  const char* const reply =
      "emoji\U0001F600 question\n"
      "a\U0001F600b\U0001F389c\n"
      "\U0001F469\u200D\U0001F4BB done\n"
      "e\u0301t";
  ScriptedBoard board(testing::replying(reply));
  serie->setText(QStringLiteral("127.0.0.1"));
  episodio->setText(QString::number(board.port()));
  click(but);
  QAccessibleTextInterface* text = QAccessible::queryAccessibleInterface(out)->textInterface();
  ASSERT_EQ(text->characterCount(), 34);
  EXPECT_EQ(text->text(0, 34), QString::fromUtf8(reply));
  EXPECT_EQ(text->text(5, 6), QString::fromUtf8("\U0001F600"));
  EXPECT_EQ(text->text(17, 21), QString::fromUtf8("\U0001F600b\U0001F389c"));
  out->setFocus();

  const struct {
    const char* what;
    int from;  // where the screen reader puts the caret
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int caret;       // where the key takes it
    const char* at;  // the character there, a cluster whole
  } moves[] = {
      {"Right past an emoji", 5, Qt::Key_Right, Qt::NoModifier, 6, " "},
      {"Right onto the letter after an emoji", 17, Qt::Key_Right, Qt::NoModifier, 18, "b"},
      {"Right past a joined sequence", 22, Qt::Key_Right, Qt::NoModifier, 25, " "},
      {"Right past a combining mark", 31, Qt::Key_Right, Qt::NoModifier, 33, "t"},
      {"Left back onto an emoji", 20, Qt::Key_Left, Qt::NoModifier, 19, "\U0001F389"},
      {"End of a line with an emoji", 0, Qt::Key_End, Qt::NoModifier, 15, "\n"},
      {"End of the last line", 31, Qt::Key_End, Qt::NoModifier, 34, ""},
      {"Home after emoji", 21, Qt::Key_Home, Qt::NoModifier, 16, "a"},
      {"a word on, past an emoji", 0, Qt::Key_Right, Qt::ControlModifier, 7, "q"},
      {"a word back, after an emoji", 15, Qt::Key_Left, Qt::ControlModifier, 7, "q"},
      {"a word on, from a joined sequence", 22, Qt::Key_Right, Qt::ControlModifier, 26, "d"},
  };
  for (const auto& m : moves) {
    text->setCursorPosition(m.from);
    ASSERT_EQ(text->cursorPosition(), m.from) << m.what;
    QTest::keyClick(out, m.key, m.modifiers);
    EXPECT_EQ(text->cursorPosition(), m.caret) << m.what;
    int start = 0;
    int end = 0;
    EXPECT_EQ(text->textAtOffset(m.caret, QAccessible::CharBoundary, &start, &end),
              QString::fromUtf8(m.at))
        << m.what;
  }

  int start = 0;
  int end = 0;
  EXPECT_EQ(text->textAtOffset(1, QAccessible::LineBoundary, &start, &end),
            QString::fromUtf8("emoji\U0001F600 question\n"));
  EXPECT_EQ(std::pair(start, end), std::pair(0, 16));
  EXPECT_EQ(text->textAtOffset(33, QAccessible::LineBoundary, &start, &end),
            QString::fromUtf8("e\u0301t"));
  EXPECT_EQ(std::pair(start, end), std::pair(31, 34));
  EXPECT_EQ(text->textAtOffset(9, QAccessible::WordBoundary, &start, &end),
            QStringLiteral("question"));
  EXPECT_EQ(std::pair(start, end), std::pair(7, 15));
  EXPECT_EQ(text->textAfterOffset(1, QAccessible::LineBoundary, &start, &end),
            QString::fromUtf8("a\U0001F600b\U0001F389c\n"));
  EXPECT_EQ(std::pair(start, end), std::pair(16, 22));

  // Down from the first line keeps to whole characters of the next.
  text->setCursorPosition(2);
  QTest::keyClick(out, Qt::Key_Down);
  EXPECT_GE(text->cursorPosition(), 16);
  EXPECT_LE(text->cursorPosition(), 21);

  text->setCursorPosition(16);
  QTest::keyClick(out, Qt::Key_End, Qt::ShiftModifier);
  text->selection(0, &start, &end);
  EXPECT_EQ(std::pair(start, end), std::pair(16, 21));
  EXPECT_EQ(out->selectedText(), QString::fromUtf8("a\U0001F600b\U0001F389c"));
  text->setSelection(0, 17, 19);
  EXPECT_EQ(out->selectedText(), QString::fromUtf8("\U0001F600b")) << "set by a screen reader";

  // Each character has the box of what shows it: an emoji is one glyph,
  // a joined sequence and a letter with its mark one each.
  const QRect emoji = text->characterRect(17);
  const QRect after = text->characterRect(18);
  EXPECT_FALSE(emoji.isEmpty());
  EXPECT_LE(emoji.right(), after.left()) << "the letter after the emoji is right of it";
  EXPECT_EQ(text->offsetAtPoint(after.center()), 18);
  EXPECT_EQ(text->offsetAtPoint(emoji.center()), 17);
  EXPECT_EQ(text->characterRect(23), text->characterRect(22)) << "the joiner, in its sequence";
  EXPECT_EQ(text->characterRect(24), text->characterRect(22));
  EXPECT_EQ(text->characterRect(32), text->characterRect(31)) << "the mark, on its letter";
  EXPECT_FALSE(text->characterRect(31).isEmpty());
  EXPECT_LT(text->characterRect(31).right(), text->characterRect(33).right());
}

// The caption over the article field is its label: a screen reader says the
// name that the post goes under as the keyboard comes into the field.
TEST_F(ScreenReaderTest, TheArticleFieldIsLabelledWithThePostsName) {
  ScriptedBoard board(testing::replying("the index"));
  serie->setText(QStringLiteral("127.0.0.1"));
  episodio->setText(QString::number(board.port()));
  click(but);
  req->setText(QStringLiteral("welcome"));
  click(button("Post"));
  ASSERT_EQ(QApplication::focusWidget(), art);
  QAccessibleInterface* field = QAccessible::queryAccessibleInterface(art);
  bool labelled = false;
  for (const auto& [label, relation] : field->relations(QAccessible::Label)) {
    labelled = labelled || label->text(QAccessible::Name) == "Writing post: welcome";
  }
  EXPECT_TRUE(labelled);
}

// Orca takes a caret event in a field that has the keyboard, when it comes
// before the field's focus event, for the keyboard's arrival: it moves to
// the field without a word, and the focus event that follows says nothing
// new. Orca reads the field's state when it comes to the event, after the
// window has gone on: a caret event in a field that is about to take the
// keyboard counts too. Every field is told that the keyboard has come
// before its caret is said to move, on a fresh start as later on, whether
// the keyboard comes by Tab, by Shift+Tab or by an action.
TEST_F(ScreenReaderTest, EachFieldIsFocusedBeforeItsCaretMoves) {
  // Whether the first of the focus and caret events on `field` since
  // `from` is the focus.
  const auto focused_first = [](QWidget* field, std::size_t from) {
    for (std::size_t i = from; i < seen.size(); ++i) {
      if (seen[i].object == field &&
          (seen[i].type == QAccessible::Focus || seen[i].type == QAccessible::TextCaretMoved)) {
        return seen[i].type == QAccessible::Focus;
      }
    }
    return true;
  };
  // Tab, then Shift+Tab, twice round the view, from each element to the
  // next.
  const auto round_the_view = [&](const char* view) {
    for (const Qt::KeyboardModifiers direction : {Qt::NoModifier, Qt::ShiftModifier}) {
      for (int key = 0; key < 24; ++key) {
        const std::size_t from = seen.size();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, direction);
        auto* field = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        if (field != nullptr) {
          EXPECT_TRUE(focused_first(field, from))
              << view << ": a caret event came before the focus in the "
              << field->accessibleName().toStdString() << " field, at key " << key
              << (direction == Qt::ShiftModifier ? " of Shift+Tab" : " of Tab");
        }
      }
    }
  };
  ASSERT_EQ(QApplication::focusWidget(), serie);
  EXPECT_TRUE(focused_first(serie, 0)) << "the host field at start-up";
  round_the_view("the connection view");

  ScriptedBoard board(testing::replying("the index"));
  serie->setText(QStringLiteral("127.0.0.1"));
  episodio->setText(QString::number(board.port()));
  std::size_t from = seen.size();
  click(but);
  ASSERT_EQ(QApplication::focusWidget(), req);
  EXPECT_TRUE(focused_first(req, from)) << "the request field after Connect";
  round_the_view("the main view");

  req->setText(QStringLiteral("bob"));
  from = seen.size();
  click(button("Post"));
  ASSERT_EQ(QApplication::focusWidget(), art);
  EXPECT_TRUE(focused_first(art, from)) << "the article field after Post";
  QTest::keyClicks(art, "draft");
  round_the_view("the main view with the composer");
}

}  // namespace
}  // namespace quorvel

// Exits 77, skipped, when the accessibility layer does not come up.
int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QElapsedTimer waited;
  waited.start();
  while (!QAccessible::isActive() && waited.elapsed() < 10000) {
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  if (!QAccessible::isActive()) {
    std::puts("SKIP: Qt's accessibility layer is not active: no AT-SPI bus");
    return 77;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
