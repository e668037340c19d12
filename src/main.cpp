#include <QApplication>

#include "client.hpp"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  quorvel::start_up();
  return QApplication::exec();
}
