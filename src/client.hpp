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

inline constexpr char TITLE[] = "QUORVEL";  // the window's title and the main view's heading

// Every element is held here while it is shown; a removed element's
// reference becomes null.
extern QPointer<QWidget> win;  // the one window; null once it has closed

// The connection view, from start-up until Connect gets past its exchange.
extern QPointer<QLabel> b;            // caption "ip"
extern QPointer<QLineEdit> serie;     // host field
extern QPointer<QLabel> c;            // caption "port (deafult 1000)"
extern QPointer<QLineEdit> episodio;  // port field
extern QPointer<QPushButton> but;     // Connect

// The main view, from Connect until the program ends.
extern QPointer<QLineEdit> req;  // request field: a search, or the name of a post
extern QPointer<QLabel> out;     // output area: the last reply shown

// The composer, under the main view from Post until Upload or Cancel.
extern QPointer<QLabel> ferb;       // caption "Writing post: " and the name at Post
extern QPointer<QLineEdit> art;     // article field
extern QPointer<QPushButton> fin;   // Upload
extern QPointer<QPushButton> canc;  // Cancel

// The notice: a bar over the window's bottom edge, outside the stack, so
// that nothing in the views moves when it comes and goes.
extern QPointer<QWidget> notice;      // hidden while there is nothing to say
extern QPointer<QLabel> notice_text;  // what went wrong, or what the board answered

// The board server's address, fixed by Connect.
extern std::string ib;  // host, as typed
extern long long port;  // port, as read from the port field

// Speaks the user's language, as the environment names it (LANGUAGE,
// LC_ALL, LC_MESSAGES, LANG), when the client has a translation for it:
// the client's texts, Qt's own and the layout's direction. In English and
// in the C locale nothing changes. Call it once the application exists.
void speak_users_language();

// Creates the window with the connection view and shows it. The caller runs
// the event loop.
void start_up();

// Connect: reads the address, fetches the index and shows the main view.
void main();  // NOLINT(bugprone-exception-escape): perform() catches

// Home fetches the index again; Search (`get`) sends the request field as
// typed. Both show the reply under the result display rule.
void GoBackHome();
void get();

// Post opens the composer; Upload (`lesgo`) sends the post and shows the
// board's answer in the notice, keeping the composer when the board refused
// the post; Cancel (`cance`) discards it.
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

// What the notice says when Post is pressed with `name` in the request
// field: the board refuses a post without a name, and cuts a post's name at
// its first "_", so a name holding one goes under less than was typed. ""
// when there is nothing to say.
std::string name_cut_text(std::string_view name);

// What a screen reader says of a new reply shown as `shown`: its first
// lines that hold anything, and how many more there are and how to read
// them.
std::string reply_heard(std::string_view shown);

// `line` ended as a sentence, with a full stop unless it ends in one, or in
// a question or exclamation mark or an ellipsis: a screen reader reads the
// notice's lines as one text, and would run one into the next.
std::string as_sentence(std::string_view line);

// The reason for a failed exchange with `host`, which the system gave as
// `failure`: an IPv6 address, or a host with none but IPv6 addresses, is
// refused because QUORVEL reaches boards over IPv4, which is said instead.
std::string ipv4_only_text(std::string_view host, std::string_view failure);

}  // namespace quorvel
