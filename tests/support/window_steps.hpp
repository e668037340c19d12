// What the window's tests and benchmarks do between a user's actions: find
// a button as the user sees it, and let the event loop catch up; and what
// they do after the last one: let the window go.
#pragma once

#include <QApplication>
#include <QLayout>
#include <QPushButton>

#include "client.hpp"

namespace quorvel::testing {

// The shown button labelled `text`, or null when none is.
inline QPushButton* button(const char* text) {
  for (auto* candidate : win->findChildren<QPushButton*>()) {
    if (candidate->text() == QLatin1String(text) && candidate->isVisible()) {
      return candidate;
    }
  }
  return nullptr;
}

// Lets removed elements go and the window's layout catch up, as the event
// loop would between two user actions.
inline void settle() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QApplication::processEvents();
  if (win && win->layout()) {
    win->layout()->activate();
  }
}

// Lets the window go for good, unless it has gone already, and the event
// loop catch up. The window goes inside settle(), not before it: clang's
// analyzer cannot see that deleting it clears `win`, and would take the
// read of `win` there for a use after free.
inline void drop_window() {
  if (win) {
    win->deleteLater();
  }
  settle();
}

}  // namespace quorvel::testing
