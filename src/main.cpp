#include <QApplication>
#include <QCommandLineParser>
#include <cstdio>

#include "client.hpp"

int main(int argc, char* argv[]) {
  // QApplication takes Qt's own options, such as -platform and -style, out
  // of argv; what is left must be QUORVEL's own.
  QApplication application(argc, argv);
  QApplication::setApplicationVersion(QStringLiteral(QUORVEL_VERSION));
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral(
      "A desktop client for a plain-text message board. It takes Qt's standard options too, "
      "such as -platform and -style."));
  parser.addHelpOption();
  parser.addVersionOption();
  QStringList arguments;
  for (int i = 0; i < argc; ++i) {
    arguments << QString::fromLocal8Bit(argv[i]);
  }
  if (!parser.parse(arguments) || !parser.positionalArguments().isEmpty()) {
    const QString wrong = parser.positionalArguments().isEmpty()
                              ? parser.errorText()
                              : QStringLiteral("unknown argument \"%1\"")
                                    .arg(parser.positionalArguments().constFirst());
    std::fprintf(stderr, "quorvel: %s\nTry quorvel --help.\n", qUtf8Printable(wrong));
    return 2;
  }
  if (parser.isSet(QStringLiteral("help"))) {
    parser.showHelp(0);
  }
  if (parser.isSet(QStringLiteral("version"))) {
    parser.showVersion();
  }
  quorvel::start_up();
  return QApplication::exec();
}
