// The floors for the start-up benchmark: a Qt 6 Widgets program that shows
// one empty window of QUORVEL's size and title, and nothing else. With the
// argument "text" it also shows one line of text, to tell what Qt's fonts
// cost apart from the rest of QUORVEL; with "view" it shows the five
// elements of QUORVEL's first view, plain: two captions, two fields and a
// button, stacked and centred.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <cstring>

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("QUORVEL"));
  window.resize(800, 500);
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "text") == 0) {
    (new QVBoxLayout(&window))->addWidget(new QLabel(QStringLiteral("ip")));
  } else if (std::strcmp(mode, "view") == 0) {
    auto* stack = new QVBoxLayout(&window);
    stack->setSpacing(0);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->addWidget(new QLabel(QStringLiteral("ip")), 0, Qt::AlignHCenter);
    stack->addWidget(new QLineEdit, 0, Qt::AlignHCenter);
    stack->addWidget(new QLabel(QStringLiteral("port (deafult 1000)")), 0, Qt::AlignHCenter);
    stack->addWidget(new QLineEdit, 0, Qt::AlignHCenter);
    stack->addWidget(new QPushButton(QStringLiteral("Connect")), 0, Qt::AlignHCenter);
    stack->addStretch(1);
  }
  window.show();
  return QApplication::exec();
}
