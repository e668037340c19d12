// The floor for the start-up benchmark: a Qt 6 Widgets program that shows
// one empty window of QUORVEL's size and title, and nothing else. With the
// argument "text" it also shows one line of text, to tell what Qt's fonts
// cost apart from the rest of QUORVEL.
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>
#include <cstring>

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("QUORVEL"));
  window.resize(800, 500);
  if (argc > 1 && std::strcmp(argv[1], "text") == 0) {
    (new QVBoxLayout(&window))->addWidget(new QLabel(QStringLiteral("ip")));
  }
  window.show();
  return QApplication::exec();
}
