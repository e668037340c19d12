// The QUORVEL window: the connection view, the main view, the post composer
// and the actions behind their buttons. Every action runs one exchange at the
// most and leaves its outcome on the screen.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <string>
#include <string_view>

namespace quorvel {

inline constexpr char TITLE[] = "QUORVEL";

// The window and its elements. A removed element's reference becomes null.
extern QPointer<QWidget> win;
extern QPointer<QLabel> b;
extern QPointer<QLineEdit> serie;
extern QPointer<QLabel> c;
extern QPointer<QLineEdit> episodio;
extern QPointer<QPushButton> but;
extern QPointer<QLineEdit> req;
extern QPointer<QLabel> out;
extern QPointer<QLabel> ferb;
extern QPointer<QLineEdit> art;
extern QPointer<QPushButton> fin;
extern QPointer<QPushButton> canc;

// Where failures are shown to the user: a small window of its own, so that
// nothing in the views moves when it comes and goes.
extern QPointer<QWidget> notice;
extern QPointer<QLabel> notice_text;

// The board server's address, fixed by Connect.
extern std::string ib;
extern long long port;

// Creates the window with the connection view and shows it. The caller runs
// the event loop.
void start_up();

// Connect: reads the address, fetches the index and shows the main view.
void main();  // NOLINT(bugprone-exception-escape): perform() catches

// Home fetches the index again; Search (`get`) sends the request field as
// typed. Both show the reply under the result display rule.
void GoBackHome();
void get();

// Post opens the composer; Upload (`lesgo`) sends the post; Cancel (`cance`)
// discards it.
void post();
void lesgo();
void cance();

// The port field's text as a number: "" is 1000, otherwise optional blanks, an
// optional sign and decimal digits, optional blanks. A number too large for
// any integer saturates, so the range check refuses it. Throws
// std::invalid_argument for any other text.
long long parse_port(std::string_view text);

// "result:\n" and the reply, with every typing instruction shown as a
// pointer to the Post button.
std::string result_text(std::string_view reply);

}  // namespace quorvel
