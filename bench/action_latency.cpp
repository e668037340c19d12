// From a Search click to the output area holding a 4096-byte reply, and
// from a Post click to the composer shown, in real widgets on the offscreen
// platform against a loopback server. Each click is timed alone, so the
// median and the 99th percentile can be reported. The Post click's floor
// creates and shows four plain widgets of the same kinds.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <vector>

#include "client.hpp"
#include "exchange.hpp"
#include "loopback_server.hpp"
#include "quantile.hpp"
#include "quiet_stdout.hpp"
#include "window_steps.hpp"

namespace {

using quorvel::testing::button;
using quorvel::testing::settle;

// Times each run of `step` alone; `tidy` runs untimed after each, and says
// whether the step did what it should.
template <typename Step, typename Tidy>
void time_each(benchmark::State& state, Step step, Tidy tidy) {
  std::vector<double> microseconds;
  for ([[maybe_unused]] auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    step();
    const auto end = std::chrono::steady_clock::now();
    if (!tidy()) {
      state.SkipWithError("the action did not show what it should");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    microseconds.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    settle();
  }
  std::sort(microseconds.begin(), microseconds.end());
  if (!microseconds.empty()) {
    state.counters["median_us"] = quorvel::bench::quantile(microseconds, 0.5);
    state.counters["p99_us"] = quorvel::bench::quantile(microseconds, 0.99);
  }
}

// The main view, connected to `server`.
void connect_to(const LoopbackServer& server) {
  quorvel::start_up();
  quorvel::serie->setText(QStringLiteral("127.0.0.1"));
  quorvel::episodio->setText(QString::number(server.port()));
  QTest::mouseClick(quorvel::but, Qt::LeftButton);
  settle();
}

// A Search click with a reply of one line of 4096 bytes; with `painted`,
// until the window has been laid out and painted again, since the click
// alone leaves some of the work to the paint that follows.
void search_click(benchmark::State& state, bool painted) {
  LoopbackServer server(std::string(4096, 'r'));
  const QuietStdout quiet;
  connect_to(server);
  quorvel::req->setText(QStringLiteral("welcome"));
  QPushButton* search = button("Search");
  const auto expected_length = static_cast<qsizetype>(std::string_view("result:\n").size() + 4096);
  time_each(
      state,
      [&] {
        QTest::mouseClick(search, Qt::LeftButton);
        if (painted) {
          settle();
          quorvel::win->repaint();
        }
      },
      [&] {
        const bool shown = quorvel::out->text().size() == expected_length;
        quorvel::out->clear();
        return shown;
      });
  delete quorvel::win.data();
}

void PostClick(benchmark::State& state) {
  LoopbackServer server("the index");
  const QuietStdout quiet;
  connect_to(server);
  quorvel::req->setText(QStringLiteral("alice"));
  QPushButton* post = button("Post");
  time_each(
      state, [&] { QTest::mouseClick(post, Qt::LeftButton); },
      [&] {
        const bool shown = quorvel::art && quorvel::art->isVisible();
        QTest::keyClick(quorvel::art, Qt::Key_Escape);
        return shown;
      });
  delete quorvel::win.data();
}

// The floor of a Post click: a caption, a field and two buttons, created and
// shown at the bottom of a window's stack.
void FourPlainWidgets(benchmark::State& state) {
  QWidget window;
  window.resize(800, 500);
  auto* stack = new QVBoxLayout;
  window.setLayout(stack);
  window.show();
  settle();
  std::vector<QWidget*> shown;
  time_each(
      state,
      [&] {
        shown = {new QLabel(QStringLiteral("Writing post: alice")), new QLineEdit,
                 new QPushButton(QStringLiteral("Upload")),
                 new QPushButton(QStringLiteral("Cancel"))};
        for (QWidget* element : shown) {
          stack->addWidget(element, 0, Qt::AlignHCenter);
          element->show();
        }
      },
      [&] {
        const bool all_visible = shown.back()->isVisible();
        for (QWidget* element : shown) {
          element->deleteLater();
        }
        return all_visible;
      });
}

}  // namespace

void SearchClick(benchmark::State& state) { search_click(state, false); }
void SearchClickPainted(benchmark::State& state) { search_click(state, true); }

BENCHMARK(SearchClick)->UseManualTime()->MinTime(2.0);
BENCHMARK(SearchClickPainted)->UseManualTime()->MinTime(2.0);
BENCHMARK(FourPlainWidgets)->UseManualTime()->MinTime(2.0);
BENCHMARK(PostClick)->UseManualTime()->MinTime(2.0);

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
