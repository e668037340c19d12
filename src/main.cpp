#include <unistd.h>

#include <QApplication>
#include <QCommandLineParser>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client.hpp"

namespace {

// Whether the command line asks for help or the version: text that needs no
// display, and that must be given where there is none. Qt's own options are
// still in argv here, and are unknown to this parser, which sees the rest
// all the same. It reads a word after one dash as one option, as Qt does:
// read letter by letter, -reverse would hold -v, and -stylesheet -h, and the
// window would open on no screen at all.
bool asks_for_text(int argc, char* argv[]) {
  QCommandLineParser probe;
  probe.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  probe.addHelpOption();
  probe.addVersionOption();
  QStringList arguments;
  for (int i = 0; i < argc; ++i) {
    arguments << QString::fromLocal8Bit(argv[i]);
  }
  static_cast<void>(probe.parse(arguments));
  return probe.isSet(QStringLiteral("help")) || probe.isSet(QStringLiteral("help-all")) ||
         probe.isSet(QStringLiteral("version"));
}

// Set in the program started again by on_platform_failure: the window
// could not open, and this run only judges the command line. It holds the
// name of a platform that Qt does not have, and the ones that it has, or
// is empty when the display could not be opened.
const char* const no_display_variable = "QUORVEL_NO_DISPLAY";

// The command line as given, and Qt's handler of messages before ours.
std::vector<char*> given_arguments;
QtMessageHandler qt_handler = nullptr;

// What Qt says while QApplication starts, held until the window is known to
// open: a command line refused, or a window that cannot open, is told in
// QUORVEL's own words alone, not after the platform's errors, and the run
// that judges the command line says nothing of its own platform.
struct HeldMessage {
  QtMsgType type;
  std::string category;
  QString text;
};
std::vector<HeldMessage> held_messages;

// Hands the messages held while QApplication started to Qt's handler.
void release_held_messages() {
  for (const HeldMessage& held : held_messages) {
    const QMessageLogContext context(nullptr, 0, nullptr, held.category.c_str());
    qt_handler(held.type, context, held.text);
  }
  held_messages.clear();
}

// What went wrong when the window could not open: the platform asked for
// (with -platform or QT_QPA_PLATFORM) and the ones Qt has, when Qt has none
// of that name; empty for a display that could not be opened.
std::string platform_failure(const QString& fatal) {
  static const QString not_found = QStringLiteral("Could not find the Qt platform plugin \"");
  for (const HeldMessage& held : held_messages) {
    if (const auto at = held.text.indexOf(not_found); at >= 0) {
      const auto from = at + not_found.size();
      const QString name = held.text.mid(from, held.text.indexOf(u'"', from) - from);
      static const QString available = QStringLiteral("Available platform plugins are: ");
      QString known;
      if (const auto list = fatal.indexOf(available); list >= 0) {
        known = fatal.mid(list + available.size()).trimmed();
        if (known.endsWith(u'.')) {
          known.chop(1);
        }
      }
      return (name + u'\n' + known).toStdString();
    }
  }
  return {};
}

// Without a display Qt ends the program from inside QApplication's
// constructor, before the command line could be judged, so that a mistake in
// it would abort rather than be refused. The program starts itself again on
// the offscreen platform, which needs no display, to judge it; that run says
// the window cannot open only when the command line was good.
void on_platform_failure(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type != QtFatalMsg) {
    held_messages.push_back({type, context.category != nullptr ? context.category : "", text});
    return;
  }
  if (std::getenv(no_display_variable) == nullptr) {
    static char platform_option[] = "-platform";
    static char no_display[] = "offscreen";
    std::vector<char*> again = given_arguments;
    again.push_back(platform_option);
    again.push_back(no_display);
    again.push_back(nullptr);
    setenv(no_display_variable, platform_failure(text).c_str(), 1);
    execv("/proc/self/exe", again.data());
  }
  // Only when the program cannot be started again: Qt's own messages.
  release_held_messages();
  qt_handler(type, context, text);
}

// Why the window cannot open, for a good command line on a run that only
// judges it.
void say_why_no_window(const std::string& failure) {
  if (failure.empty()) {
    //: DISPLAY and WAYLAND_DISPLAY are the names of environment variables.
    const QString no_display = QCoreApplication::translate(
        "Command line",
        "there is no display to open the window on. Run it in a desktop session, or name a "
        "display in DISPLAY or WAYLAND_DISPLAY.");
    std::fprintf(stderr, "quorvel: %s\n", qUtf8Printable(no_display));
    return;
  }
  const auto end_of_name = failure.find('\n');
  //: %1 is the platform asked for, as typed; %2 lists the ones that Qt has.
  const QString no_platform =
      QCoreApplication::translate("Command line",
                                  "Qt has no platform \"%1\" to open the window on. It has: %2.")
          .arg(QString::fromStdString(failure.substr(0, end_of_name)),
               QString::fromStdString(failure.substr(end_of_name + 1)));
  std::fprintf(stderr, "quorvel: %s\n", qUtf8Printable(no_platform));
}

}  // namespace

int main(int argc, char* argv[]) {
  // The usage line names the program, not the path that it was started by.
  static char program[] = "quorvel";
  std::vector<char*> given(argv, argv + argc);
  given[0] = program;
  // Last, so that it wins over a -platform given before it.
  if (asks_for_text(argc, argv)) {
    static char platform_option[] = "-platform";
    static char no_display[] = "offscreen";
    given.push_back(platform_option);
    given.push_back(no_display);
  }
  given_arguments = given;
  int count = static_cast<int>(given.size());
  given.push_back(nullptr);
  qt_handler = qInstallMessageHandler(on_platform_failure);
  // QApplication takes Qt's own options, such as -platform and -style, out
  // of its arguments; what is left must be QUORVEL's own.
  QApplication application(count, given.data());
  qInstallMessageHandler(qt_handler);
  // Before anything is said, --help included.
  quorvel::speak_users_language();
  QApplication::setApplicationVersion(QStringLiteral(QUORVEL_VERSION));
  QCommandLineParser parser;
  //: The description in --help. -platform and -style are options, as typed.
  parser.setApplicationDescription(QCoreApplication::translate(
      "Command line",
      "A desktop client for a plain-text message board. It takes Qt's standard options too, "
      "such as -platform and -style."));
  parser.addHelpOption();
  parser.addVersionOption();
  // An unknown option is named as typed, not letter by letter, and before
  // the value that it was given.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  const QStringList arguments = QApplication::arguments();
  const bool parsed = parser.parse(arguments);
  if (!parsed || !parser.positionalArguments().isEmpty()) {
    const QString wrong =
        !parsed ? parser.errorText()
                //: %1 is the argument as typed.
                : QCoreApplication::translate("Command line", "unknown argument \"%1\"")
                      .arg(parser.positionalArguments().constFirst());
    //: "quorvel --help" is a command, as typed.
    const QString try_help = QCoreApplication::translate("Command line", "Try quorvel --help.");
    std::fprintf(stderr, "quorvel: %s\n%s\n", qUtf8Printable(wrong), qUtf8Printable(try_help));
    return 2;
  }
  // Prints help (with Qt's options for --help-all) or the version, and
  // exits; with neither asked for, it returns.
  parser.process(arguments);
  if (const char* const no_window = std::getenv(no_display_variable); no_window != nullptr) {
    say_why_no_window(no_window);
    return 1;
  }
  // The command line is good, and the window opens: what Qt said as it
  // started is worth seeing now.
  release_held_messages();
  quorvel::start_up();
  return QApplication::exec();
}
