#include <QApplication>
#include <cstdio>

#include "client.hpp"

int main(int argc, char* argv[]) {
  // QApplication takes Qt's own options out of argv; anything left is not
  // an option QUORVEL has.
  QApplication application(argc, argv);
  QApplication::setApplicationVersion(QStringLiteral(QUORVEL_VERSION));
  if (argc > 1) {
    std::fprintf(stderr,
                 "quorvel: unknown argument \"%s\"\n"
                 "QUORVEL %s takes no arguments of its own, only Qt's options such as "
                 "-platform and -style.\n",
                 argv[1], QUORVEL_VERSION);
    return 2;
  }
  quorvel::start_up();
  return QApplication::exec();
}
