// What the window's tests and benchmarks do between a user's actions: find
// a button as the user sees it, and let the event loop catch up.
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

}  // namespace quorvel::testing
