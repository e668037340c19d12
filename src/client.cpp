#include "client.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLibraryInfo>
#include <QLocale>
#include <QResource>
#include <QScopeGuard>
#include <QScreen>
#include <QShortcut>
#include <QShortcutEvent>
#include <QStyleFactory>
#include <QTranslator>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <initializer_list>
#include <iostream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "exchange.hpp"
#include "reply_text.hpp"
#include "wire/contract.hpp"
#include "wire/utf8.hpp"

namespace quorvel {

QPointer<QWidget> win;
QPointer<QLabel> b;
QPointer<QLineEdit> serie;
QPointer<QLabel> c;
QPointer<QLineEdit> episodio;
QPointer<QPushButton> but;
QPointer<QLineEdit> req;
QPointer<QLabel> out;
QPointer<QLabel> ferb;
QPointer<QLineEdit> art;
QPointer<QPushButton> fin;
QPointer<QPushButton> canc;
QPointer<QWidget> notice;
QPointer<QLabel> notice_text;

std::string ib;
long long port = 1000;

namespace {

// The X11 colours of the design, by value: Qt reads "grey" as SVG grey.
const QColor gray10(26, 26, 26);
const QColor gray15(38, 38, 38);
const QColor grey(190, 190, 190);
const QColor white(255, 255, 255);
const QColor dark_goldenrod1(255, 185, 15);

// Wide enough for this many characters of the field's font, whatever its
// size.
constexpr int field_characters = 36;

// The column that every view stacks its elements in. It is exactly as wide
// as the window, so that an element wider than the window is centred and cut
// at both sides without moving the others; and it never gets shorter than
// its elements, so that what does not fit is cut off at the bottom.
QPointer<QWidget> column;

// The strip across the window that holds the output area, placed by hand:
// a layout pins an element wider than its room to the left edge.
QPointer<QWidget> reply_strip;

// What a screen reader speaks of a new reply, with the keyboard left where
// it is: an element in the reply's strip that is never shown, whose
// description is what is spoken.
QPointer<QWidget> reply_announcer;

// What a screen reader hears when Escape dismisses the notice, which hides
// without a word: an element beside the notice that is never shown.
QPointer<QWidget> dismissal_announcer;

QString upload_said;  // what the last Upload said in the notice, about its post

QPointer<QWidget> focus_before_dismiss;  // where the keyboard was before it went to Dismiss
QString composer_said;                   // what the notice says about the open composer

void paint_label(QLabel* label, const QColor& text, const QColor& background) {
  QPalette colours = label->palette();
  colours.setColor(QPalette::WindowText, text);
  colours.setColor(QPalette::Window, background);
  label->setPalette(colours);
  label->setAutoFillBackground(true);
}

// Gives an element the application's own colours. Without this it inherits
// the window's dark background under the default dark text. The palette is
// built once and shared: the style caches what it draws by palette, so a
// palette built afresh for every composer would count as new each time, and
// the memory would grow with every composer until the cache was full.
void use_default_colours(QWidget* element) {
  static const QPalette copied = [] {
    const QPalette defaults = QApplication::palette();
    QPalette every_role_set;
    for (int group = 0; group < QPalette::NColorGroups; ++group) {
      for (int role = 0; role < QPalette::NColorRoles; ++role) {
        const auto g = static_cast<QPalette::ColorGroup>(group);
        const auto r = static_cast<QPalette::ColorRole>(role);
        every_role_set.setColor(g, r, defaults.color(g, r));
      }
    }
    return every_role_set;
  }();
  element->setPalette(copied);
  element->setAutoFillBackground(true);
}

// A caption may show a board's text of any width. Its lines are centred, and
// it never asks for more width than the window has, so a long line is cut
// at both sides instead of widening the column under the other elements.
QLabel* make_caption(const QString& text) {
  auto* caption = new QLabel(text);
  caption->setTextFormat(Qt::PlainText);
  caption->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  caption->setMinimumWidth(1);
  return caption;
}

// A line edit that Tab, Shift+Tab or a shortcut gives the keyboard selects
// its text. An empty one has none, but the first time it tells a screen
// reader of a caret move all the same, before the screen reader is told of
// the focus: Orca takes the move for the keyboard's arrival, and moves to
// the field without a word. An empty field takes the keyboard as from
// anywhere else. Returns true for the focus event that it replaced.
bool focus_empty_field(QObject* receiver, QEvent* event) {
  if (event->type() != QEvent::FocusIn) {
    return false;
  }
  const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
  if (!static_cast<QLineEdit*>(receiver)->text().isEmpty() ||
      (reason != Qt::TabFocusReason && reason != Qt::BacktabFocusReason &&
       reason != Qt::ShortcutFocusReason)) {
    return false;
  }
  QFocusEvent plain(QEvent::FocusIn, Qt::OtherFocusReason);
  QCoreApplication::sendEvent(receiver, &plain);
  return true;
}

// Qt's event filters are objects; this one only hands over to
// focus_empty_field.
struct FieldFocus final : QObject {
  bool eventFilter(QObject* receiver, QEvent* event) override {
    return focus_empty_field(receiver, event);
  }
};

QLineEdit* make_field(const QString& accessible_name) {
  auto* field = new QLineEdit;
  field->setAccessibleName(accessible_name);
  // A line edit's own width hint is 17 x-widths and its frame.
  const QFontMetrics metrics = field->fontMetrics();
  field->setFixedWidth(field->sizeHint().width() +
                       metrics.horizontalAdvance(QString(field_characters - 17, QLatin1Char('x'))));
  static FieldFocus* const focus = [] {
    auto* made = new FieldFocus;
    made->setParent(QCoreApplication::instance());
    return made;
  }();
  field->installEventFilter(focus);
  return field;
}

// The accessible interfaces that Qt's own do not give: the reply as text,
// the window as a frame, and the notice and the reply's announcer as
// notifications. A screen
// reader speaks a notification when it shows, wherever the keyboard is;
// Orca speaks nothing of an alert that has no keyboard in it, nor of a text
// change away from the keyboard.
// cppcheck-suppress constParameter ; Qt's factory type takes a QObject*
QAccessibleInterface* accessible_for(const QString& /*class_name*/, QObject* object) {
  if (object != nullptr && object == out.data()) {
    return reply_text_for(out);
  }
  // A plain widget is a filler to a screen reader; the window is a frame,
  // whose name (the title) Orca reads as the window's title.
  if (object != nullptr && object == win.data()) {
    return new QAccessibleWidget(win, QAccessible::Window);
  }
  if (object != nullptr && (object == notice.data() || object == reply_announcer.data() ||
                            object == dismissal_announcer.data())) {
    return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Notification);
  }
  return nullptr;
}

// Tells a screen reader of the reply just shown, wherever the keyboard is.
void announce_reply() {
  reply_announcer->setAccessibleDescription(
      QString::fromStdString(reply_heard(out->text().toStdString())));
  QAccessibleEvent shown(reply_announcer, QAccessible::ObjectShow);
  QAccessible::updateAccessibility(&shown);
}

void on_escape();

// QUORVEL's own keys, Return or Enter on a focused button and Escape in the
// window, are taken as they reach the element that has the keyboard (for
// Escape, the window, as the key goes up from there unused), once a screen
// reader has had them: Qt hands every key from the window system to it
// first, and passes on only those that it leaves. A shortcut would take its
// key before the screen reader is asked, so that Orca's own keys (Enter on
// the keypad, where am I; Escape, which ends its learn mode) would press
// buttons and cancel the composer as well. Returns true for a key taken.
bool take_own_key(QObject* receiver, QEvent* event) {
  if (event->type() != QEvent::KeyPress) {
    return false;
  }
  const auto* key = static_cast<QKeyEvent*>(event);
  if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
    return false;
  }
  if (key->key() == Qt::Key_Escape && receiver == win.data()) {
    on_escape();
    return true;
  }
  auto* button = qobject_cast<QPushButton*>(receiver);
  if (button != nullptr && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
    button->click();
    return true;
  }
  return false;
}

// Qt's event filters are objects; this one only hands over to take_own_key.
struct OwnKeys final : QObject {
  bool eventFilter(QObject* receiver, QEvent* event) override {
    return take_own_key(receiver, event);
  }
};

// Has `element` (a button, or the window) take QUORVEL's own keys.
void take_own_keys(QObject* element) {
  static OwnKeys* const keys = [] {
    auto* made = new OwnKeys;
    made->setParent(QCoreApplication::instance());
    return made;
  }();
  element->installEventFilter(keys);
}

// ---------------------------------------------------------------------------
// The notice: what the window says over its bottom edge, and to a screen
// reader, about failures, long waits and the composer.
// ---------------------------------------------------------------------------

// When the notice has come over the element that has the keyboard, gives
// the keyboard to the notice's Dismiss button, from which Return or Space
// gives it back once the element is in sight again: nothing is typed, or
// posted, from a field that cannot be seen. Changes the focus.
void keep_keyboard_in_sight() {
  QWidget* focused = QApplication::focusWidget();
  if (focused == nullptr || focused->window() != win || notice->isAncestorOf(focused)) {
    return;
  }
  win->layout()->activate();
  if (focused->mapTo(win, QPoint(0, focused->height())).y() > notice->y()) {
    notice->findChild<QPushButton*>()->setFocus();
  }
}

// Shows `text` in the notice and announces it to screen readers. What a
// screen reader hears of a notification over AT-SPI is its showing, so a
// notice that shows already is shown anew.
void say_in_notice(const QString& text) {
  const bool showing = notice->isVisible();
  notice_text->setText(text);
  notice->show();
  notice->raise();
  if (showing) {
    QAccessibleEvent shown(notice, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&shown);
  }
}

// Says `text` in the notice without taking the keyboard from where the user
// is unless the notice hides it.
void show_notice(const QString& text) {
  say_in_notice(text);
  keep_keyboard_in_sight();
}

QString waiting_said;  // the notice's sign of a long wait, while it shows

// Shows, and has a screen reader speak, that the board is being asked,
// without moving the keyboard: input waits for the exchange's end anyway.
void show_waiting() {
  //: The wait sign, while the board has not answered for a second: %1 is the host as typed,
  //: %2 the port number.
  waiting_said = QCoreApplication::translate("Notice", "Waiting for %1 port %2\u2026")
                     .arg(QString::fromStdString(ib), QString::number(port));
  say_in_notice(waiting_said);
}

// Takes the sign of a long wait away, unless the notice says something
// else by now.
void end_waiting() {
  if (!waiting_said.isEmpty() && notice->isVisible() && notice_text->text() == waiting_said) {
    notice->hide();
  }
  waiting_said.clear();
}

// Hides the notice; when the keyboard was on its Dismiss button, gives it
// back to where it was before. Changes focus_before_dismiss's widget's focus.
void dismiss_notice() {
  const bool keyboard_on_notice = notice->isAncestorOf(QApplication::focusWidget());
  notice->hide();
  if (keyboard_on_notice && focus_before_dismiss && focus_before_dismiss->isVisible()) {
    focus_before_dismiss->setFocus();
  }
}

// The notice lies over the window's bottom edge: in the window's one grid
// cell with the column, aligned to the bottom.
void make_notice(QGridLayout* frame) {
  notice = new QWidget;
  //: What a screen reader calls the bar of messages over the window's bottom edge.
  notice->setAccessibleName(QCoreApplication::translate("Screen reader", "Notice"));
  use_default_colours(notice);
  notice_text = new QLabel;
  notice_text->setTextFormat(Qt::PlainText);
  notice_text->setWordWrap(true);
  //: The button that closes a notice.
  auto* dismiss = new QPushButton(QCoreApplication::translate("Button", "Dismiss"));
  // Reachable with Tab, never taken by a click or by the notice itself.
  dismiss->setFocusPolicy(Qt::TabFocus);
  QObject::connect(dismiss, &QPushButton::clicked, dismiss_notice);
  take_own_keys(dismiss);
  QObject::connect(qApp, &QApplication::focusChanged, dismiss,
                   [dismiss](QWidget* from, const QWidget* to) {
                     if (to == dismiss && from != dismiss) {
                       focus_before_dismiss = from;
                     }
                   });
  auto* row = new QHBoxLayout(notice);
  row->addWidget(notice_text, 1);
  row->addWidget(dismiss);
  frame->addWidget(notice, 0, 0, Qt::AlignBottom);
  notice->hide();
  dismissal_announcer = new QWidget(win);
  dismissal_announcer->setAccessibleName(notice->accessibleName());
  //: What a screen reader says, after the notice's name, when Escape hides the notice.
  dismissal_announcer->setAccessibleDescription(
      QCoreApplication::translate("Screen reader", "Dismissed."));
  dismissal_announcer->hide();
}

// Says `lines` about the open composer in the notice, in place of what was
// said about it before; with no lines, what was said goes, and the notice
// with it unless it has said something else since.
void say_about_composer(const QStringList& lines) {
  if (lines.isEmpty()) {
    if (notice->isVisible() && notice_text->text() == composer_said) {
      notice->hide();
    }
    composer_said.clear();
    return;
  }
  composer_said = lines.join(QLatin1Char('\n'));
  show_notice(composer_said);
}

// ---------------------------------------------------------------------------
// Actions, the input that waits for them, and the window's elements.
// ---------------------------------------------------------------------------

// Ctrl+Q and Ctrl+W close the window, as they do a desktop's other programs.
const QKeySequence close_keys[] = {QKeySequence(Qt::CTRL | Qt::Key_Q),
                                   QKeySequence(Qt::CTRL | Qt::Key_W)};

bool closes_window(const QKeySequence& keys) {
  return std::find(std::begin(close_keys), std::end(close_keys), keys) != std::end(close_keys);
}

bool action_running = false;  // from the start of an action to its end
std::vector<std::pair<QPointer<QObject>, std::unique_ptr<QEvent>>>
    held_input;  // input that came while an action ran, with where it went, in order

// Takes keyboard and mouse input out of the way while an action runs, into
// `held_input`, as the window system would hold it for a busy window, and
// returns true for what it took. Qt's own way to hold input
// (ExcludeUserInputEvents) holds the window manager's close request too, and
// the window would close only once the board had answered. Input is taken
// where it reaches the window, before any widget sees it, and so is a key
// that a shortcut has taken before the window saw it.
bool hold_input(QObject* receiver, QEvent* event) {
  if (!action_running) {
    return false;
  }
  switch (event->type()) {
    case QEvent::Shortcut:
      // Closing the window ends the wait at once, from the keyboard too.
      if (closes_window(static_cast<QShortcutEvent*>(event)->key())) {
        return false;
      }
      break;
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
      if (!receiver->isWindowType()) {
        return false;
      }
      break;
    default:
      return false;
  }
  held_input.emplace_back(receiver, event->clone());
  return true;
}

// Hands the input held during an action on, in the order it came, to be
// handled as the event loop's next events; empties `held_input`. Input
// that arrives during an action started by one of them is held again.
void release_held_input() {
  for (auto& [receiver, event] : held_input) {
    if (receiver) {
      QCoreApplication::postEvent(receiver, event.release());
    }
  }
  held_input.clear();
}

QElapsedTimer exchange_began;  // when the exchange under way began

// A wait this long is one that the user sees, or hears, the reason for.
constexpr qint64 long_wait_ms = 1000;

// While an exchange waits, the window paints, follows resizes, answers the
// desktop's pings and takes the window manager's or compositor's close
// request; keyboard and mouse input waits in `held_input` until the action
// has ended. A wait longer than long_wait_ms says what it waits for.
// Closing the window gives the wait up, and the exchange that the user
// ended so is not one to report: nothing more is written to standard
// output, where the program, which is ending, would otherwise say that the
// connection failed.
bool paint_while_waiting() {
  if (win && win->isVisible() && waiting_said.isEmpty() &&
      exchange_began.elapsed() >= long_wait_ms) {
    show_waiting();
  }
  QApplication::processEvents();
  const bool open = win && win->isVisible();
  if (!open) {
    std::cout.setstate(std::ios::failbit);
  }
  return open;
}

// Ends the action `action_name` on `failure`: a report on standard error,
// and the failure in the notice.
void report_failure(const char* action_name, const std::exception& failure) {
  std::cerr << "Exception in " << action_name << ": " << failure.what() << std::endl;
  show_notice(QString::fromStdString(as_sentence(failure.what())));
}

// Every action runs here: an exception must not cross Qt's event loop, so
// it ends the action with a report and a notice, and the loop carries on.
// A window closed while the action waits is deleted only once the action,
// which still uses its elements, has ended, and the input held for it goes
// with it.
void perform(const char* action_name, void (*action)()) {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  win->setAttribute(Qt::WA_DeleteOnClose, false);
  action_running = true;
  try {
    action();
  } catch (const std::exception& failure) {
    report_failure(action_name, failure);
  }
  action_running = false;
  QApplication::restoreOverrideCursor();
  if (win->isVisible()) {
    win->setAttribute(Qt::WA_DeleteOnClose, true);
    release_held_input();
  } else {
    held_input.clear();
    win->deleteLater();
    std::cout.clear();
  }
}

// Binds a button to its action: a click, Space, Return or Enter while it
// has the keyboard. `name` is the action's name in reports and, in the
// user's language, the button's label.
QPushButton* make_button(const char* name, void (*action)()) {
  auto* button = new QPushButton(QCoreApplication::translate("Button", name));
  QObject::connect(button, &QPushButton::clicked, [=] { perform(name, action); });
  take_own_keys(button);
  return button;
}

// A button the colour of the design's "grey". Some styles paint a gradient
// or a picture of their own over a button's palette colour; the plain
// Windows style fills it with the colour, and marks the keyboard focus and
// a press, in every desktop's style alike. A style sheet would do the same
// at 0.4 MB more of start-up memory.
QPushButton* make_grey_button(const char* name, void (*action)()) {
  static QStyle* const plain = QStyleFactory::create(QStringLiteral("Windows"));
  auto* button = make_button(name, action);
  if (plain) {
    button->setStyle(plain);
  }
  QPalette colours = button->palette();
  colours.setColor(QPalette::Button, grey);
  colours.setColor(QPalette::ButtonText, Qt::black);
  button->setPalette(colours);
  return button;
}

QPushButton* make_default_button(const char* name, void (*action)()) {
  auto* button = make_button(name, action);
  use_default_colours(button);
  return button;
}

// Return in `field` presses `button`.
void on_return(QLineEdit* field, QPushButton* button) {
  QObject::connect(field, &QLineEdit::returnPressed, button, &QPushButton::click);
}

// Adds an element at the bottom of the stack, at its natural size, centred
// (or as wide as the window, with no `alignment`).
void show_element(QWidget* element, Qt::Alignment alignment = Qt::AlignHCenter) {
  element->setSizePolicy(element->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
  auto* stack = static_cast<QVBoxLayout*>(column->layout());
  stack->insertWidget(stack->count() - 1, element, 0, alignment);
  element->show();
}

template <typename... Elements>
void show_elements(const Elements&... elements) {
  (show_element(elements), ...);
}

// Hidden at once so its gap closes now; deleted later because the element
// may be the very button whose click is being handled.
template <typename Element>
void remove_element(QPointer<Element>& element) {
  if (element) {
    element->hide();
    element->deleteLater();
    element = nullptr;
  }
}

template <typename... Elements>
void remove_elements(QPointer<Elements>&... elements) {
  (remove_element(elements), ...);
}

// Runs one exchange with the board and, when it did not reach the server,
// says so in the notice, in the words that `say` makes of the failure (as
// they are without it). The host is quoted as typed, so that a blank around
// it shows. Returns true when the exchange reached the server.
bool exchange_with_board(const std::string& request, QString (*say)(const QString&) = nullptr) {
  exchange_began.start();
  // The exchange has no Qt: its failures are put in the user's words here.
  try {
    conn_sub_server({ib, port}, request);
  } catch (const std::range_error&) {
    end_waiting();
    throw std::range_error(
        QCoreApplication::translate("Notice", "The server's reply is not valid UTF-8")
            .toStdString());
  } catch (const std::out_of_range&) {
    end_waiting();
    //: %1 is the port number as read from the port field.
    throw std::out_of_range(QCoreApplication::translate(
                                "Notice", "The port must be a whole number from 0 to 65535, not %1")
                                .arg(port)
                                .toStdString());
  } catch (...) {
    end_waiting();
    throw;
  }
  end_waiting();
  if (errore.empty()) {
    notice->hide();
    return true;
  }
  // A board that took the connection and then said nothing is the board's
  // silence, which the system's "Connection timed out" would not tell.
  QString reason = QString::fromStdString(ipv4_only_text(ib, errore));
  if (connection_made && errore == std::generic_category().message(ETIMEDOUT)) {
    //: %1 is the exchange's limit in seconds.
    reason = QCoreApplication::translate(
                 "Notice", "the board took the connection and did not answer within %1 s")
                 .arg(QLocale().toString(static_cast<double>(exchange_wait_limit.count()) / 1000));
  }
  //: %1 is the host as typed, %2 the port number, %3 the system's reason.
  const QString failure = QString::fromStdString(
      as_sentence(QCoreApplication::translate("Notice", "No answer from \"%1\" port %2: %3")
                      .arg(QString::fromStdString(ib), QString::number(port), reason)
                      .toStdString()));
  show_notice(say ? say(failure) : failure);
  return false;
}

// The address is fixed by Connect, for as long as the program runs.
QString connect_failure_text(const QString& failure) {
  return failure + QLatin1Char('\n') +
         QCoreApplication::translate("Notice",
                                     "QUORVEL must be started again to use another address.");
}

// A failure once the request has left may come after the board stored the
// post: a retry would then post it twice.
QString upload_failure_text(const QString& failure) {
  if (request_sent) {
    //: Followed by why the answer did not come. "Home" is the button.
    return QCoreApplication::translate(
               "Notice",
               "The post may have been stored: it reached the board, whose answer did "
               "not come. Home shows whether it was. ") +
           failure;
  }
  //: Followed by why it was not sent.
  return QCoreApplication::translate("Notice", "The post was not sent. ") + failure;
}

// The post that last reached the board with no answer that could be read
// (its request), which the board may have stored: the same post sent again
// would then be stored twice. "" when there is none.
std::string post_maybe_stored;
bool second_time_told = false;  // the notice has said that Upload sends it again

// Gives the keyboard to the notice's Dismiss button, from which Return
// gives it back. Changes the focus.
void keyboard_to_notice() { notice->findChild<QPushButton*>()->setFocus(); }

// After an answer that leaves `request` unsure, the keyboard goes to the
// notice, which says so: a Return that follows, typed ahead or meant for
// the article, dismisses it and sends nothing. Changes the focus.
void post_left_unsure(const std::string& request) {
  post_maybe_stored = request;
  second_time_told = false;
  keyboard_to_notice();
}

// Whether an Upload of `request` may go: not the first one of a post left
// unsure, which says instead what the next one does, and takes the
// keyboard to that notice. Changes the notice and the focus.
bool may_send_again(const std::string& request) {
  if (request != post_maybe_stored || second_time_told) {
    return true;
  }
  second_time_told = true;
  //: "Upload" and "Home" are the buttons.
  show_notice(QCoreApplication::translate(
      "Notice",
      "Not sent again: the last Upload of this post reached the board, whose answer did not "
      "come or could not be read, so it may be stored already. Home shows whether it was; "
      "Upload again sends it a second time."));
  keyboard_to_notice();
  return false;
}

// Escape closes what came last: the notice first, as one closes a message,
// and only then the composer, while the keyboard is in it, with what was
// typed there.
void on_escape() {
  const QWidget* focused = QApplication::focusWidget();
  if (notice->isVisible()) {
    dismiss_notice();
    QAccessibleEvent told(dismissal_announcer, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&told);
  } else if (art && (focused == art || focused == fin || focused == canc)) {
    canc->click();
  }
}

// The height of the elements `elements`, stacked, and the width of the
// widest.
QSize stacked_size(std::initializer_list<QWidget*> elements) {
  QSize size(0, 0);
  for (const QWidget* element : elements) {
    const QSize natural = element->sizeHint().expandedTo(element->minimumSize());
    size = QSize(std::max(size.width(), natural.width()), size.height() + natural.height());
  }
  return size;
}

// How far down the window is in sight with the notice saying `text` ("":
// the notice as it is now).
int seen_down_to(const QString& text) {
  if (text.isEmpty()) {
    return notice->isVisible() ? notice->y() : win->height();
  }
  notice_text->setText(text);
  return win->height() - notice->heightForWidth(win->width());
}

// How far the composer reaches below what is in sight, the window's bottom
// or the notice saying `text` ("": as it is now); 0 or less when it is
// whole in sight.
int composer_past_sight(const QString& text) {
  column->layout()->activate();
  win->layout()->activate();
  return canc->mapTo(win, QPoint(0, canc->height())).y() - seen_down_to(text);
}

bool composer_in_sight(const QString& text) { return composer_past_sight(text) <= 0; }

// Whether Tab may take the keyboard into the composer: only while it is in
// sight, so that nothing is typed, or posted, where it cannot be seen.
// Changes the composer's focus policies.
void let_tab_reach_composer(bool reach) {
  for (QWidget* element : std::initializer_list<QWidget*>{art, fin, canc}) {
    element->setFocusPolicy(reach ? Qt::StrongFocus : Qt::ClickFocus);
  }
}

// While the composer is open, the reply gives up as much of its height as
// the composer needs to be in sight, above the notice saying `text` ("": as
// it is now): the reply is cut at its bottom, and a screen reader still
// reads it whole. Without the composer, the reply has its whole height
// again. Changes reply_strip's height.
void give_composer_room(const QString& text) {
  reply_strip->setFixedHeight(out->height());
  if (!art) {
    return;
  }
  if (const int past = composer_past_sight(text); past > 0) {
    reply_strip->setFixedHeight(std::max(0, out->height() - past));
  }
}

// However the composer went out of sight since Post (a shorter window, a
// notice over it), Tab does not take the keyboard into it; once in sight
// again, Tab reaches it. Judged as Tab is pressed, before Qt moves the
// focus.
void keep_tab_in_sight(const QEvent* event) {
  if (event->type() != QEvent::KeyPress || !art) {
    return;
  }
  const int key = static_cast<const QKeyEvent*>(event)->key();
  if (key == Qt::Key_Tab || key == Qt::Key_Backtab) {
    let_tab_reach_composer(composer_in_sight({}));
  }
}

// Qt's event filters are objects; this one only hands over to hold_input,
// and to keep_tab_in_sight what it does not hold.
struct InputHold final : QObject {
  bool eventFilter(QObject* receiver, QEvent* event) override {
    if (hold_input(receiver, event)) {
      return true;
    }
    keep_tab_in_sight(event);
    return false;
  }
};

//: "Home" is the button.
QString composer_out_of_sight() {
  return QCoreApplication::translate(
      "Notice",
      "The composer is out of sight, under this notice or below the window's bottom: make the "
      "window taller to see it. After a long reply, Home brings back the short index.");
}

// The request that posts `article` under `name`.
std::string post_request(const QString& name, const QString& article) {
  return std::string(post_prefix) + name.toStdString() + "_" + article.toStdString();
}

// Every character that the one-line field shows as a blank (a line break, a
// tab, a line or paragraph separator, any other space) becomes one, and
// the article is cut where the post would be longer than the board takes:
// what is sent is what is shown. Changes `art` when the edit held either,
// and says in the notice when it was cut.
void keep_article_as_shown(const QString& edited) {
  QString text = edited;
  text.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
  for (QChar& ch : text) {
    if (ch.isSpace()) {
      ch = QLatin1Char(' ');
    }
  }
  const auto room = static_cast<qsizetype>(request_limit) -
                    static_cast<qsizetype>(post_request(req->text(), {}).size());
  bool cut = false;
  // No UTF-16 unit takes more than 3 bytes of UTF-8.
  if (text.size() * 3 > room) {
    QByteArray bytes = text.toUtf8();
    if (bytes.size() > room) {
      bytes.truncate(static_cast<qsizetype>(
          cut_at_character({bytes.constData(), static_cast<std::size_t>(bytes.size())},
                           static_cast<std::size_t>(std::max<qsizetype>(room, 0)))
              .size()));
      text = QString::fromUtf8(bytes);
      cut = true;
    }
  }
  if (text != edited) {
    const int cursor = art->cursorPosition();
    art->setText(text);
    art->setCursorPosition(std::min<int>(cursor, static_cast<int>(text.size())));
  }
  if (cut) {
    say_about_composer({QCoreApplication::translate(
        "Notice", "The board takes a post of at most 64 KiB: the article was cut to fit.")});
  }
}

// Gives the output area its natural size, centred on a window `width` wide,
// so that a line wider than the window is cut equally at both sides, and
// makes its strip as tall, less what an open composer needs. Changes out's
// and reply_strip's geometry.
void centre_reply(int width) {
  out->adjustSize();
  out->move((width - out->width()) / 2, 0);
  give_composer_room({});
}

// Removes the composer, and what the notice says about it; the reply has
// its whole height again.
void remove_composer() {
  remove_elements(ferb, art, fin, canc);
  say_about_composer({});
  give_composer_room({});
  post_maybe_stored.clear();
}

void show_reply(const QString& text) {
  out->setText(text);
  centre_reply(win->width());
  reset_reply_caret();
}

void show_result() { show_reply(QString::fromStdString(result_text(ffre))); }

// The icon that the build draws from the program's SVG, built in as bare
// pixels (red, green, blue, alpha), one square folder per size as in an icon
// theme.
QIcon window_icon() {
  QIcon icon;
  const QDir sizes(QStringLiteral(":/icons"));
  for (const QString& size : sizes.entryList(QDir::Dirs)) {
    const QResource pixels(sizes.filePath(size + QStringLiteral("/apps/quorvel.rgba")));
    const auto side =
        static_cast<int>(std::lround(std::sqrt(static_cast<double>(pixels.size()) / 4)));
    if (side > 0 && pixels.size() == qint64{side} * side * 4) {
      const QImage image(pixels.data(), side, side, qsizetype{side} * 4, QImage::Format_RGBA8888);
      icon.addPixmap(QPixmap::fromImage(image));
    }
  }
  return icon;
}

// The window opens at 800x500, or, where that does not fit, as large as
// fits the screen's room for windows; then, once the window manager has put
// its frame round it, which the program cannot know before, the frame must
// fit that room too, so that nothing at the window's bottom (the notice,
// Cancel) opens below the screen. Once only, as the window first settles:
// later the user decides.
// Qt's event filters are objects; this one only waits for the frame.
struct FirstFrame final : QObject {
  bool eventFilter(QObject* /*receiver*/, QEvent* event) override {
    if (event->type() != QEvent::Move && event->type() != QEvent::Resize) {
      return false;
    }
    const QMargins frame = win->windowHandle()->frameMargins();
    if (frame.isNull()) {
      return false;
    }
    const QRect room = win->screen()->availableGeometry();
    const QSize fits =
        win->size().boundedTo(room.size().shrunkBy(frame)).expandedTo(win->minimumSize());
    if (fits != win->size()) {
      win->resize(fits);
    }
    const QRect framed(win->pos(), fits.grownBy(frame));
    if (!room.contains(framed)) {
      win->move(std::clamp(framed.x(), room.left(),
                           std::max(room.left(), room.right() - framed.width() + 1)),
                std::clamp(framed.y(), room.top(),
                           std::max(room.top(), room.bottom() - framed.height() + 1)));
    }
    win->removeEventFilter(this);
    deleteLater();
    return false;
  }
};

}  // namespace

long long parse_port(std::string_view text) {
  if (text.empty()) {
    return 1000;
  }
  const auto blank = [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; };
  std::size_t i = 0;
  while (i < text.size() && blank(text[i])) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::size_t digits_start = i;
  long long value = 0;
  constexpr long long most = std::numeric_limits<long long>::max();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    value = value > (most - digit) / 10 ? most : value * 10 + digit;
  }
  const bool has_digits = i > digits_start;
  while (i < text.size() && blank(text[i])) {
    ++i;
  }
  if (!has_digits || i != text.size()) {
    //: %1 is the port field's text.
    throw std::invalid_argument(
        QCoreApplication::translate("Notice",
                                    "The port must be a whole number from 0 to 65535, not \"%1\"")
            .arg(QString::fromStdString(std::string(text)))
            .toStdString());
  }
  return negative ? -value : value;
}

std::string result_text(std::string_view reply) {
  constexpr std::string_view pointer = "click on Post";
  std::string shown = "result:\n";
  shown.reserve(shown.size() + reply.size());
  std::size_t from = 0;
  for (auto at = reply.find(typing_instruction); at != std::string_view::npos;
       at = reply.find(typing_instruction, from)) {
    shown.append(reply.substr(from, at - from)).append(pointer);
    from = at + typing_instruction.size();
  }
  shown.append(reply.substr(from));
  return shown;
}

std::string name_cut_text(std::string_view name) {
  if (name.empty()) {
    return QCoreApplication::translate(
               "Notice",
               "This post needs a name: the board refuses a post without one. Type its name in "
               "the request field.")
        .toStdString();
  }
  const auto cut = name.find('_');
  if (cut == std::string_view::npos) {
    return {};
  }
  const std::string_view kept = name.substr(0, cut);
  if (kept.empty()) {
    return QCoreApplication::translate("Notice",
                                       "The board reads a post's name up to its first \"_\": "
                                       "this post would have no name, and the board refuses a "
                                       "post without one.")
        .toStdString();
  }
  //: %1 is the name as the board will read it.
  return QCoreApplication::translate("Notice",
                                     "The board reads a post's name up to its first \"_\": "
                                     "this post will go under \"%1\".")
      .arg(QString::fromStdString(std::string(kept)))
      .toStdString();
}

std::string reply_heard(std::string_view shown) {
  constexpr int first_lines = 4;
  std::string heard;
  int lines = 0;
  for (std::size_t from = 0; from < shown.size();) {
    const std::size_t end = std::min(shown.find('\n', from), shown.size());
    const std::string_view line = shown.substr(from, end - from);
    from = end + 1;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
      continue;  // a screen reader would be silent there
    }
    if (++lines <= first_lines) {
      heard.append(heard.empty() ? "" : "\n").append(line);
    }
  }
  if (lines == 0) {
    return QCoreApplication::translate("Screen reader", "The reply is empty.").toStdString();
  }
  if (lines > first_lines) {
    heard += '\n';
    //: Spoken after the reply's first lines; %n is how many lines follow them. "Post" is the
    //: button.
    heard += QCoreApplication::translate(
                 "Screen reader", "and %n more lines: Tab after Post reads the reply line by line.",
                 nullptr, lines - first_lines)
                 .toStdString();
  }
  return heard;
}

std::string as_sentence(std::string_view line) {
  std::string sentence(line);
  for (const std::string_view end : {".", "?", "!", "\u2026"}) {
    if (line.empty() || line.ends_with(end)) {
      return sentence;
    }
  }
  return sentence + ".";
}

std::string ipv4_only_text(std::string_view host, std::string_view failure) {
  const std::string named(host);
  in6_addr ipv6{};
  if (::inet_pton(AF_INET6, named.c_str(), &ipv6) == 1) {
    //: %1 is the host as typed.
    return QCoreApplication::translate("Notice",
                                       "QUORVEL reaches boards over IPv4, and \"%1\" is an IPv6 "
                                       "address")
        .arg(QString::fromStdString(named))
        .toStdString();
  }
  if (failure == ::gai_strerror(EAI_ADDRFAMILY)) {
    //: %1 is the host as typed.
    return QCoreApplication::translate("Notice",
                                       "QUORVEL reaches boards over IPv4, and \"%1\" has no "
                                       "IPv4 address")
        .arg(QString::fromStdString(named))
        .toStdString();
  }
  return std::string(failure);
}

void speak_users_language() {
  // Messages of the system, such as why a connection failed, reach
  // standard output, which scripts read: they stay as the C locale words
  // them, whatever the user's language.
  std::setlocale(LC_MESSAGES, "C");
  const QLocale system = QLocale::system();
  if (system.language() == QLocale::C) {
    return;
  }
  // The first of the user's languages that is English, or that the client
  // speaks, is the one; English loads nothing, so start-up costs no more.
  for (const QString& name : system.uiLanguages()) {
    const QLocale wanted(name);
    if (wanted.language() == QLocale::English || wanted.language() == QLocale::C) {
      return;
    }
    auto own = std::make_unique<QTranslator>(QCoreApplication::instance());
    if (!own->load(QStringLiteral(":/i18n/quorvel_") +
                   QLocale::languageToCode(wanted.language()))) {
      continue;
    }
    QCoreApplication::installTranslator(own.release());
    // Qt's own texts (a field's context menu, --help's options) in the same
    // language, when the system has them.
    auto qt = std::make_unique<QTranslator>(QCoreApplication::instance());
    if (qt->load(wanted, QStringLiteral("qtbase"), QStringLiteral("_"),
                 QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
      QCoreApplication::installTranslator(qt.release());
    }
    //: "RTL" for a language written from right to left, "LTR" for one written from left to
    //: right: the window's layout runs the same way.
    const bool right_to_left =
        QCoreApplication::translate("QGuiApplication", "QT_LAYOUT_DIRECTION") ==
        QLatin1String("RTL");
    QGuiApplication::setLayoutDirection(right_to_left ? Qt::RightToLeft : Qt::LeftToRight);
    return;
  }
}

void start_up() {
  // Once for the application, which outlives every window.
  static const bool set_up = [] {
    QAccessible::installFactory(accessible_for);
    auto* hold = new InputHold;
    hold->setParent(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(hold);
    return true;
  }();
  static_cast<void>(set_up);
  win = new QWidget;
  win->setAttribute(Qt::WA_DeleteOnClose);
  win->setWindowTitle(QString::fromLatin1(TITLE));
  win->setWindowIcon(window_icon());
  // 800x500 where it fits: on a small screen, or at a large scale, the
  // window opens no larger than the screen's room for it, frame and all.
  const QSize first_size(800, 500);
  const QSize room = win->screen()->availableGeometry().size();
  win->resize(first_size.boundedTo(room));
  if (first_size.boundedTo(room) != first_size) {
    auto* first_frame = new FirstFrame;
    first_frame->setParent(win);
    win->installEventFilter(first_frame);
  }
  QPalette background = win->palette();
  background.setColor(QPalette::Window, gray10);
  win->setPalette(background);
  win->setAutoFillBackground(true);

  // The window's own layout never constrains its size, so the window keeps
  // 800x500; the column's layout never lets it shrink below its elements.
  auto* frame = new QGridLayout(win);
  frame->setSizeConstraint(QLayout::SetNoConstraint);
  frame->setContentsMargins(0, 0, 0, 0);
  column = new QWidget;
  frame->addWidget(column, 0, 0);
  auto* stack = new QVBoxLayout(column);
  stack->setSizeConstraint(QLayout::SetMinimumSize);
  stack->setSpacing(0);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->addStretch(1);

  make_notice(frame);
  take_own_keys(win);
  for (const QKeySequence& keys : close_keys) {
    new QShortcut(keys, win, [] { win->close(); });
  }
  ffre = "---";
  errore.clear();
  exchange_waiting = paint_while_waiting;

  //: The caption over the field for the board's host: a name or an IPv4 address.
  b = make_caption(QCoreApplication::translate("Connection view", "ip"));
  paint_label(b, white, gray15);
  //: What a screen reader calls the field for the board's host.
  serie = make_field(QCoreApplication::translate("Connection view", "Host"));
  //: The caption over the field for the board's port. "deafult" is the English text's own
  //: spelling of "default": spell the translation correctly.
  c = make_caption(QCoreApplication::translate("Connection view", "port (deafult 1000)"));
  paint_label(c, white, gray15);
  //: What a screen reader calls the field for the board's port.
  episodio = make_field(QCoreApplication::translate("Connection view", "Port"));
  // Each caption names the field under it for screen readers.
  b->setBuddy(serie);
  c->setBuddy(episodio);
  episodio->setAccessibleDescription(
      QCoreApplication::translate("Connection view", "Empty means port 1000."));
  //: Connects to the board and shows its index.
  but = make_grey_button(QT_TRANSLATE_NOOP("Button", "Connect"), main);
  on_return(serie, but);
  on_return(episodio, but);
  show_elements(b, serie, c, episodio, but);
  // No smaller than the view shown, so that it can always be used.
  win->setMinimumSize(stacked_size({b, serie, c, episodio, but}));
  win->show();
  // With no window manager nothing is active, and the host field would not
  // take the keyboard.
  win->activateWindow();
  serie->setFocus();
}

// The name is the Connect action's, not the program entry's; perform() catches
// whatever it throws.
void main() {  // NOLINT(bugprone-exception-escape)
  ib = serie->text().toStdString();
  port = parse_port(episodio->text().toStdString());
  const bool answered = exchange_with_board("index", connect_failure_text);
  if (!win->isVisible()) {
    return;
  }

  auto* tit = make_caption(QString::fromLatin1(TITLE));
  paint_label(tit, dark_goldenrod1, gray15);
  //: What a screen reader calls the field for a search, or the name of a post.
  req = make_field(QCoreApplication::translate("Main view", "Request"));
  //: Fetches the board's index again.
  auto* homebut = make_grey_button(QT_TRANSLATE_NOOP("Button", "Home"), GoBackHome);
  //: Sends the request field's text to the board.
  auto* gebut = make_grey_button(QT_TRANSLATE_NOOP("Button", "Search"), get);
  //: Opens the composer of a new post (a verb).
  auto* pobut = make_grey_button(QT_TRANSLATE_NOOP("Button", "Post"), post);
  on_return(req, gebut);
  reply_strip = new QWidget;
  reply_strip->setMinimumWidth(1);
  out = make_caption({});
  out->setParent(reply_strip);
  reply_announcer = new QWidget(reply_strip);
  //: What a screen reader calls the board's reply as it announces it.
  reply_announcer->setAccessibleName(QCoreApplication::translate("Screen reader", "Reply"));
  // Never shown: a screen reader hears it when it is told that it shows.
  reply_announcer->hide();
  out->setWordWrap(false);
  make_reply_readable(out);
  use_default_colours(out);

  remove_elements(b, serie, c, episodio, but);
  show_elements(tit, req, homebut, gebut, pobut);
  show_element(reply_strip, {});
  show_reply(QString::fromStdString(ffre));
  QObject::connect(win->windowHandle(), &QWindow::widthChanged, out, centre_reply);
  QObject::connect(win->windowHandle(), &QWindow::heightChanged, out,
                   [] { give_composer_room({}); });
  QWidget::setTabOrder(pobut, out);
  // The reply may be taller than any window; the rest must stay whole.
  win->setMinimumSize(stacked_size({tit, req, homebut, gebut, pobut}));
  req->setFocus();
  // After the keyboard has moved: what a screen reader says of the field
  // would cut the reply short.
  if (answered) {
    announce_reply();
  }
}

// A reply is announced only when it is new: after a failure the notice
// says what went wrong, and the reply shown is the one heard before.
void GoBackHome() {
  const bool answered = exchange_with_board("index");
  show_result();
  if (answered) {
    announce_reply();
  }
}

void get() {
  const bool answered = exchange_with_board(req->text().toStdString());
  show_result();
  if (answered) {
    announce_reply();
  }
}

void post() {
  const bool opening = !art;
  if (opening) {
    //: The composer's caption: the post's name follows it directly.
    ferb = make_caption(QCoreApplication::translate("Composer", "Writing post: ") + req->text());
    use_default_colours(ferb);
    //: What a screen reader calls the field for the post's text.
    art = make_field(QCoreApplication::translate("Composer", "Article"));
    use_default_colours(art);
    // The caption is the field's label: a screen reader says the name that
    // the post goes under as the keyboard comes into the field.
    ferb->setBuddy(art);
    QObject::connect(art, &QLineEdit::textEdited, keep_article_as_shown);
    //: Sends the post to the board.
    fin = make_default_button(QT_TRANSLATE_NOOP("Button", "Upload"), lesgo);
    //: Discards the post.
    canc = make_default_button(QT_TRANSLATE_NOOP("Button", "Cancel"), cance);
    on_return(art, fin);
    show_elements(ferb, art, fin, canc);
  }

  // What an Upload said of an earlier post (a refusal, a failure) names a
  // fault that the user has had the chance to mend: a new composer takes it
  // away.
  if (opening && notice->isVisible() && notice_text->text() == upload_said) {
    notice->hide();
  }
  QStringList said;
  if (const std::string name = name_cut_text(req->text().toStdString()); !name.empty()) {
    said << QString::fromStdString(name);
  }
  // Nothing scrolls: the reply gives up height to the composer. Only in a
  // window too short for the composer even so can it be reached by making
  // the window taller, and typing into it unseen would post blind: the
  // keyboard stays where it was, and Tab passes the composer by.
  give_composer_room(said.join(QLatin1Char('\n')));
  const bool out_of_sight = !composer_in_sight(said.join(QLatin1Char('\n')));
  let_tab_reach_composer(!out_of_sight);
  if (out_of_sight) {
    said << composer_out_of_sight();
  } else {
    art->setFocus();
  }
  // More than the board takes tells a cut paste. Set only once the keyboard
  // is in the field: setting it moves the field's caret, and a screen
  // reader that hears of that move after the focus has come takes it for
  // the focus's arrival, and says nothing of the field.
  if (opening) {
    art->setMaxLength(static_cast<int>(request_limit) + 1);
  }
  // A Post that finds the composer in sight takes back what an earlier one
  // said of it.
  say_about_composer(said);
}

void cance() {
  remove_composer();
  req->setFocus();
}

void lesgo() {
  // What this Upload says in the notice is about this post, and goes when
  // a new composer opens.
  const auto remember =
      qScopeGuard([] { upload_said = notice->isVisible() ? notice_text->text() : QString(); });
  // However the composer went out of sight (a resize, a taller reply),
  // nothing typed unseen is posted.
  if (!composer_in_sight({})) {
    say_about_composer({composer_out_of_sight()});
    return;
  }
  const std::string request = post_request(req->text(), art->text());
  if (!may_send_again(request)) {
    return;
  }
  bool answered = false;
  try {
    answered = exchange_with_board(request, upload_failure_text);
  } catch (const std::range_error& unreadable) {
    // The request went out: the board may have stored the post, and a
    // second Upload would post it twice.
    report_failure(
        "Upload",
        std::range_error(
            //: Followed by why the answer could not be read. "Home" is the button.
            QCoreApplication::translate("Notice",
                                        "The post may have been stored: it reached the board, "
                                        "whose answer could not be read. Home shows whether it "
                                        "was. ")
                .toStdString() +
            unreadable.what()));
    post_left_unsure(request);
    return;
  }
  if (!answered) {
    if (request_sent) {
      post_left_unsure(request);
    }
    return;
  }
  post_maybe_stored.clear();
  QString answer = QString::fromStdString(ffre);
  while (answer.endsWith(QLatin1Char('\n'))) {
    answer.chop(1);
  }
  // The board's refusal: the article stays, to be mended and sent again.
  if (!answer.startsWith(QLatin1String("Not stored:"))) {
    remove_composer();
    req->setFocus();
  }
  //: Followed by the board's answer, as the board sent it.
  show_notice(QCoreApplication::translate("Notice", "The board answered: ") + answer);
}

}  // namespace quorvel
