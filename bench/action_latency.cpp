// From a Search click to the output area holding a 4096-byte reply, in real
// widgets on the offscreen platform against a loopback server. Each click
// is timed alone, so the median and the 99th percentile can be reported.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <vector>

#include "client.hpp"
#include "exchange.hpp"
#include "loopback_server.hpp"
#include "quiet_stdout.hpp"

namespace {

QPushButton* search_button() {
  for (auto* button : quorvel::win->findChildren<QPushButton*>()) {
    if (button->text() == QLatin1String("Search")) {
      return button;
    }
  }
  return nullptr;
}

void SearchClick(benchmark::State& state) {
  LoopbackServer server(std::string(4096, 'r'));
  const QuietStdout quiet;
  quorvel::start_up();
  quorvel::serie->setText(QStringLiteral("127.0.0.1"));
  quorvel::episodio->setText(QString::number(server.port()));
  QTest::mouseClick(quorvel::but, Qt::LeftButton);
  QApplication::processEvents();
  quorvel::req->setText(QStringLiteral("welcome"));
  QPushButton* search = search_button();
  const auto expected_length = static_cast<qsizetype>(std::string_view("result:\n").size() + 4096);

  std::vector<double> microseconds;
  for (auto _ : state) {
    quorvel::out->clear();
    const auto start = std::chrono::steady_clock::now();
    QTest::mouseClick(search, Qt::LeftButton);
    const auto end = std::chrono::steady_clock::now();
    if (quorvel::out->text().size() != expected_length) {
      state.SkipWithError("the output area does not hold the reply");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    microseconds.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    // Paint and tidy up between clicks, as the event loop would.
    QApplication::processEvents();
  }
  std::sort(microseconds.begin(), microseconds.end());
  if (!microseconds.empty()) {
    const auto at = [&](double q) {
      return microseconds[std::min(microseconds.size() - 1,
                                   static_cast<std::size_t>(q * microseconds.size()))];
    };
    state.counters["median_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
  }
  delete quorvel::win.data();
}

}  // namespace

BENCHMARK(SearchClick)->UseManualTime()->MinTime(2.0);

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
