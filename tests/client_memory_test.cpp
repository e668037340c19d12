// A long day's use of the window against a real board: once the program
// has warmed up, opening and closing the composer, searching and going Home
// leave its memory and its descriptors where they were.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>

#include "client.hpp"
#include "exchange_support.hpp"
#include "running_board.hpp"
#include "window_steps.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::button;
using testing::drop_window;
using testing::settle;

void use_for_a_while(int rounds) {
  for (int i = 0; i < rounds; ++i) {
    QTest::mouseClick(button("Post"), Qt::LeftButton);
    settle();  // and painted, as it would be before the user types
    QTest::keyClicks(art, QStringLiteral("an article left unsent"));
    QTest::keyClick(art, Qt::Key_Escape);
    settle();
    req->setText(QStringLiteral("welcome"));
    QTest::mouseClick(button("Search"), Qt::LeftButton);
    QTest::mouseClick(button("Home"), Qt::LeftButton);
    settle();
  }
}

TEST(LongUse, MemoryAndDescriptorsStayFlat) {
  const fs::path folder =
      fs::temp_directory_path() / ("quorvel-long-use-" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  {
    testing::RunningBoard board(folder);
    long resident_before = 0;
    long descriptors_before = 0;
    long resident_after = 0;
    long descriptors_after = 0;
    const std::string printed = testing::printed_by([&] {
      start_up();
      serie->setText(QStringLiteral("127.0.0.1"));
      episodio->setText(QString::number(board.port()));
      QTest::mouseClick(but, Qt::LeftButton);
      settle();

      use_for_a_while(300);
      resident_before = testing::kibibytes_resident(getpid());
      descriptors_before = testing::open_descriptors(getpid());
      use_for_a_while(1000);
      resident_after = testing::kibibytes_resident(getpid());
      descriptors_after = testing::open_descriptors(getpid());
    });

    EXPECT_EQ(printed.find("Connection error"), std::string::npos) << "every exchange got through";
    std::printf("resident %ld KiB after warming up, %ld KiB after 1,000 rounds more\n",
                resident_before, resident_after);
    if (!testing::sanitized) {
      EXPECT_LE(resident_after - resident_before, 1024) << "KiB more after 1,000 rounds";
    }
    EXPECT_EQ(descriptors_after, descriptors_before);
    drop_window();
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace quorvel
