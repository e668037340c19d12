#include "client.hpp"

#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeySequence>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "exchange.hpp"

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

constexpr int field_width = 300;

// The column that every view stacks its elements in. It sits in the window
// without being squeezed: it never gets smaller than its elements, so what
// does not fit is cut off at the bottom instead.
QPointer<QWidget> column;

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

QLabel* make_caption(const QString& text) {
  auto* caption = new QLabel(text);
  caption->setTextFormat(Qt::PlainText);
  return caption;
}

QLineEdit* make_field(const QString& accessible_name) {
  auto* field = new QLineEdit;
  field->setAccessibleName(accessible_name);
  field->setFixedWidth(field_width);
  return field;
}

// The notice sits just below the window, or as low on the screen as it can,
// so that it covers as little of the views as possible.
void show_notice(const QString& text) {
  notice_text->setText(text);
  notice->adjustSize();
  QPoint where = win->mapToGlobal(QPoint(0, win->height() + 6));
  if (const QScreen* screen = win->screen()) {
    const QRect room = screen->availableGeometry();
    where.setY(std::min(where.y(), room.bottom() - notice->height()));
    where.setX(
        std::clamp(where.x(), room.left(), std::max(room.left(), room.right() - notice->width())));
  }
  notice->move(where);
  notice->show();
}

// Every action runs here: an exception must not cross Qt's event loop, so
// it ends the action with a report and a notice, and the loop carries on.
void perform(const char* action_name, void (*action)()) {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  try {
    action();
  } catch (const std::exception& failure) {
    std::cerr << "Exception in " << action_name << ": " << failure.what() << std::endl;
    show_notice(QString::fromUtf8(failure.what()));
  }
  QApplication::restoreOverrideCursor();
}

// A button the colour of the design's "grey". A flat palette colour is
// ignored by some styles, which paint a gradient; a style sheet is not.
QPushButton* make_grey_button(const QString& text, const char* action_name, void (*action)()) {
  auto* button = new QPushButton(text);
  button->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: black;"
                                       " border: 1px solid rgb(110, 110, 110); padding: 4px 14px; }"
                                       "QPushButton:focus { border: 1px solid %2; }"
                                       "QPushButton:pressed { background-color: %3; }")
                            .arg(grey.name(), dark_goldenrod1.name(), grey.darker(120).name()));
  QObject::connect(button, &QPushButton::clicked, [=] { perform(action_name, action); });
  return button;
}

QPushButton* make_default_button(const QString& text, const char* action_name, void (*action)()) {
  auto* button = new QPushButton(text);
  use_default_colours(button);
  QObject::connect(button, &QPushButton::clicked, [=] { perform(action_name, action); });
  return button;
}

void on_return(QLineEdit* field, const char* action_name, void (*action)()) {
  QObject::connect(field, &QLineEdit::returnPressed, [=] { perform(action_name, action); });
}

// Adds an element at the bottom of the stack, at its natural size, centred.
void show_element(QWidget* element) {
  element->setSizePolicy(element->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
  auto* stack = static_cast<QVBoxLayout*>(column->layout());
  stack->insertWidget(stack->count() - 1, element, 0, Qt::AlignHCenter);
  element->show();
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

// Runs one exchange with the board and says in the notice whether it reached
// the server. Returns true when it did.
bool exchange_with_board(const std::string& request, const QString& failure_prefix = {}) {
  conn_sub_server({ib, port}, request);
  if (errore.empty()) {
    notice->hide();
    return true;
  }
  show_notice(failure_prefix + QStringLiteral("No answer from %1 port %2: %3")
                                   .arg(QString::fromStdString(ib))
                                   .arg(port)
                                   .arg(QString::fromStdString(errore)));
  return false;
}

void make_notice() {
  notice = new QWidget(win, Qt::ToolTip | Qt::WindowDoesNotAcceptFocus);
  notice->setWindowTitle(QStringLiteral("QUORVEL notice"));
  notice->setAttribute(Qt::WA_ShowWithoutActivating);
  use_default_colours(notice);
  notice_text = new QLabel;
  notice_text->setTextFormat(Qt::PlainText);
  auto* dismiss = new QPushButton(QStringLiteral("Dismiss"));
  dismiss->setFocusPolicy(Qt::NoFocus);
  QObject::connect(dismiss, &QPushButton::clicked, notice, &QWidget::hide);
  auto* row = new QHBoxLayout(notice);
  row->addWidget(notice_text, 1);
  row->addWidget(dismiss);
}

void remove_composer() {
  remove_element(ferb);
  remove_element(art);
  remove_element(fin);
  remove_element(canc);
}

void show_result() { out->setText(QString::fromStdString(result_text(ffre))); }

// The PNGs that the build draws from the program's SVG icon, built in, one
// folder per size as in an icon theme.
QIcon window_icon() {
  QIcon icon;
  const QDir sizes(QStringLiteral(":/icons"));
  for (const QString& size : sizes.entryList(QDir::Dirs)) {
    icon.addFile(sizes.filePath(size + QStringLiteral("/apps/quorvel.png")));
  }
  return icon;
}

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
    throw std::invalid_argument("The port must be a whole number from 0 to 65535, not \"" +
                                std::string(text) + "\"");
  }
  return negative ? -value : value;
}

std::string result_text(std::string_view reply) {
  constexpr std::string_view instruction = "type\n    post_<name>_<article>";
  constexpr std::string_view pointer = "click on Post";
  std::string shown = "result:\n";
  shown.reserve(shown.size() + reply.size());
  std::size_t from = 0;
  for (auto at = reply.find(instruction); at != std::string_view::npos;
       at = reply.find(instruction, from)) {
    shown.append(reply.substr(from, at - from)).append(pointer);
    from = at + instruction.size();
  }
  shown.append(reply.substr(from));
  return shown;
}

void start_up() {
  win = new QWidget;
  win->setAttribute(Qt::WA_DeleteOnClose);
  win->setWindowTitle(QString::fromLatin1(TITLE));
  win->setWindowIcon(window_icon());
  win->resize(800, 500);
  QPalette background = win->palette();
  background.setColor(QPalette::Window, gray10);
  win->setPalette(background);
  win->setAutoFillBackground(true);

  // The window's own layout never constrains its size, so the window keeps
  // 800x500; the column's layout never lets it shrink below its elements.
  auto* frame = new QVBoxLayout(win);
  frame->setSizeConstraint(QLayout::SetNoConstraint);
  frame->setContentsMargins(0, 0, 0, 0);
  column = new QWidget;
  frame->addWidget(column);
  auto* stack = new QVBoxLayout(column);
  stack->setSizeConstraint(QLayout::SetMinimumSize);
  stack->setSpacing(0);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->addStretch(1);

  make_notice();
  ffre = "---";
  errore.clear();

  b = make_caption(QStringLiteral("ip"));
  paint_label(b, white, gray15);
  serie = make_field(QStringLiteral("Host"));
  c = make_caption(QStringLiteral("port (deafult 1000)"));
  paint_label(c, white, gray15);
  episodio = make_field(QStringLiteral("Port"));
  but = make_grey_button(QStringLiteral("Connect"), "Connect", main);
  on_return(serie, "Connect", main);
  on_return(episodio, "Connect", main);
  for (QWidget* element :
       {static_cast<QWidget*>(b), static_cast<QWidget*>(serie), static_cast<QWidget*>(c),
        static_cast<QWidget*>(episodio), static_cast<QWidget*>(but)}) {
    show_element(element);
  }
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
  exchange_with_board("index");

  auto* tit = make_caption(QString::fromLatin1(TITLE));
  paint_label(tit, dark_goldenrod1, gray15);
  req = make_field(QStringLiteral("Request"));
  on_return(req, "Search", get);
  auto* homebut = make_grey_button(QStringLiteral("Home"), "Home", GoBackHome);
  auto* gebut = make_grey_button(QStringLiteral("Search"), "Search", get);
  auto* pobut = make_grey_button(QStringLiteral("Post"), "Post", post);
  out = make_caption(QString::fromStdString(ffre));
  out->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  out->setWordWrap(false);
  out->setTextInteractionFlags(Qt::TextSelectableByMouse);
  use_default_colours(out);

  remove_element(b);
  remove_element(serie);
  remove_element(c);
  remove_element(episodio);
  remove_element(but);
  for (QWidget* element :
       {static_cast<QWidget*>(tit), static_cast<QWidget*>(req), static_cast<QWidget*>(homebut),
        static_cast<QWidget*>(gebut), static_cast<QWidget*>(pobut), static_cast<QWidget*>(out)}) {
    show_element(element);
  }
  req->setFocus();
}

void GoBackHome() {
  exchange_with_board("index");
  show_result();
}

void get() {
  exchange_with_board(req->text().toStdString());
  show_result();
}

void post() {
  if (art) {
    art->setFocus();
    return;
  }
  ferb = make_caption(QStringLiteral("Writing post: ") + req->text());
  use_default_colours(ferb);
  art = make_field(QStringLiteral("Article"));
  use_default_colours(art);
  on_return(art, "Upload", lesgo);
  auto* escape =
      new QShortcut(QKeySequence(Qt::Key_Escape), art, nullptr, nullptr, Qt::WidgetShortcut);
  QObject::connect(escape, &QShortcut::activated, [] { perform("Cancel", cance); });
  fin = make_default_button(QStringLiteral("Upload"), "Upload", lesgo);
  canc = make_default_button(QStringLiteral("Cancel"), "Cancel", cance);
  for (QWidget* element : {static_cast<QWidget*>(ferb), static_cast<QWidget*>(art),
                           static_cast<QWidget*>(fin), static_cast<QWidget*>(canc)}) {
    show_element(element);
  }
  art->setFocus();
}

void cance() {
  remove_composer();
  req->setFocus();
}

void lesgo() {
  const std::string request = "post_" + req->text().toStdString() + "_" + art->text().toStdString();
  if (!exchange_with_board(request, QStringLiteral("The post was not sent. "))) {
    return;
  }
  remove_composer();
  req->setFocus();
}

}  // namespace quorvel
