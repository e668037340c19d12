#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLayout>
#include <QMenu>
#include <QPaintEvent>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <initializer_list>
#include <optional>
#include <vector>

#include "client.hpp"
#include "exchange.hpp"
#include "exchange_support.hpp"
#include "scripted_board.hpp"
#include "window_steps.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::button;
using testing::drop_window;
using ::testing::HasSubstr;
using testing::ScriptedBoard;
using testing::settle;

const std::string instruction = "type\n    post_<name>_<article>";

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_up();
    settle();
  }
  void TearDown() override { drop_window(); }
  const testing::WaitLimit limit{300ms};

  static std::vector<QWidget*> shown() {
    std::vector<QWidget*> elements;
    QLayout* stack = win->layout()->itemAt(0)->widget()->layout();
    for (int i = 0; i < stack->count(); ++i) {
      QWidget* element = stack->itemAt(i)->widget();
      if (element && element->isVisible()) {
        elements.push_back(element);
      }
    }
    return elements;
  }

  static void click(QWidget* button) {
    QTest::mouseClick(button, Qt::LeftButton);
    settle();
  }

  // Clicks, and returns what the action wrote to standard output instead of
  // letting it into the test's own.
  static std::string printed_by_click(QWidget* button) {
    return testing::printed_by([&] { click(button); });
  }

  static std::string connect_to(unsigned short board_port) {
    serie->setText(QStringLiteral("127.0.0.1"));
    episodio->setText(QString::number(board_port));
    return printed_by_click(but);
  }

  static QColor pixel_at(QWidget* element, QPoint where) {
    return win->grab().toImage().pixelColor(element->mapTo(win, where));
  }

  // The middle of the columns of `picture` between rows `top` and `bottom`
  // that are inked in at least half of those rows: where a run of tall
  // letters among dots is drawn. -1 when there is none.
  static int marker_middle(const QImage& picture, int top, int bottom) {
    const QColor paper = QApplication::palette().color(QPalette::Window);
    int first = -1;
    int last = -1;
    for (int x = 0; x < picture.width(); ++x) {
      int inked = 0;
      for (int y = std::max(top, 0); y < std::min(bottom, picture.height()); ++y) {
        inked += picture.pixelColor(x, y) != paper ? 1 : 0;
      }
      if (inked * 2 >= bottom - top) {
        first = first < 0 ? x : first;
        last = x;
      }
    }
    return first < 0 ? -1 : (first + last) / 2;
  }

  static bool holds_colour(QWidget* element, const QColor& colour) {
    const QImage image = element->grab().toImage();
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        if (image.pixelColor(x, y) == colour) {
          return true;
        }
      }
    }
    return false;
  }
};

TEST_F(WindowTest, StartsWithTheConnectionViewInItsColours) {
  EXPECT_EQ(win->windowTitle(), "QUORVEL");
  const QList<QSize> icon_sizes = win->windowIcon().availableSizes();
  EXPECT_TRUE(icon_sizes.contains(QSize(16, 16)) && icon_sizes.contains(QSize(64, 64)))
      << "the window's icon comes in the sizes of title bars and task bars";
  for (const int side : {16, 64}) {
    const QImage drawn(QStringLiteral(QUORVEL_TEST_ICONS "/%1x%1/apps/quorvel.png").arg(side));
    ASSERT_FALSE(drawn.isNull());
    EXPECT_EQ(win->windowIcon()
                  .pixmap(side, side)
                  .toImage()
                  .convertToFormat(QImage::Format_ARGB32_Premultiplied),
              drawn.convertToFormat(QImage::Format_ARGB32_Premultiplied))
        << "the window's icon is the one drawn for the desktop, pixel for pixel, at " << side;
  }
  EXPECT_EQ(win->size(), QSize(800, 500));
  EXPECT_EQ(shown(), (std::vector<QWidget*>{b, serie, c, episodio, but}));
  EXPECT_EQ(b->text(), "ip");
  EXPECT_EQ(c->text(), "port (deafult 1000)");
  EXPECT_EQ(but->text(), "Connect");
  EXPECT_EQ(serie->text(), "");
  EXPECT_EQ(episodio->text(), "");

  const QColor gray10(26, 26, 26);
  const QColor gray15(38, 38, 38);
  EXPECT_EQ(pixel_at(b, {0, 0}), gray15);
  EXPECT_TRUE(holds_colour(b, QColor(255, 255, 255)));
  EXPECT_EQ(pixel_at(c, {0, 0}), gray15);
  EXPECT_EQ(pixel_at(but, {3, 3}), QColor(190, 190, 190));
  const QImage unfocused = but->grab().toImage();
  but->setFocus();
  const QImage focused = but->grab().toImage();
  EXPECT_NE(focused, unfocused) << "a button shows that it has the keyboard";
  bool dark_text = false;
  for (int y = 0; y < focused.height(); ++y) {
    for (int x = 0; x < focused.width(); ++x) {
      dark_text |= focused.pixelColor(x, y).value() < 64;
    }
  }
  EXPECT_TRUE(dark_text) << "dark text on the grey, whatever the desktop's colours";
  EXPECT_EQ(win->grab().toImage().pixelColor(4, 495), gray10);
  for (QWidget* element : shown()) {
    EXPECT_NEAR(element->geometry().center().x(), 400, 1) << "centred";
  }
}

TEST_F(WindowTest, ConnectShowsTheMainViewWithTheIndexUnchanged) {
  const std::string index = "Welcome\n" + instruction + "\n<b>not bold</b> <img src=\"x.png\">";
  ScriptedBoard board(testing::replying(index));
  const std::string printed = connect_to(board.port());

  EXPECT_EQ(printed, "Succesfully connected to ('127.0.0.1', " + std::to_string(board.port()) +
                         ")\nKilling connection...\n");
  EXPECT_EQ(board.requests(), std::vector<std::string>{"index"});
  EXPECT_TRUE(!b && !serie && !c && !episodio && !but) << "the connection view is gone";
  const auto elements = shown();
  ASSERT_EQ(elements.size(), 6U);
  EXPECT_EQ(static_cast<QLabel*>(elements[0])->text(), "QUORVEL");
  EXPECT_EQ(elements[1], req);
  EXPECT_EQ(elements[2], button("Home"));
  EXPECT_EQ(elements[3], button("Search"));
  EXPECT_EQ(elements[4], button("Post"));
  EXPECT_EQ(elements[5], out->parentWidget()) << "the output area, in a strip of its own";
  EXPECT_EQ(out->text().toStdString(), index);
  EXPECT_EQ(out->textFormat(), Qt::PlainText) << "server text must never render as markup";
  EXPECT_EQ(pixel_at(elements[0], {0, 0}), QColor(38, 38, 38));
  EXPECT_TRUE(holds_colour(elements[0], QColor(255, 185, 15)));
  EXPECT_EQ(pixel_at(out, {0, 0}), QApplication::palette().color(QPalette::Window));
  EXPECT_EQ(QApplication::focusWidget(), req);
  EXPECT_FALSE(notice->isVisible());
}

TEST_F(WindowTest, ConnectWithNoServerShowsDashesAndANotice) {
  const unsigned short nobody = testing::closed_port();
  const std::string printed = connect_to(nobody);

  EXPECT_EQ(printed, "Connection error \n[Errno 111] Connection refused\n");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text(), "---");
  EXPECT_TRUE(notice->isVisible());
  EXPECT_EQ(notice_text->text().toStdString(),
            "No answer from \"127.0.0.1\" port " + std::to_string(nobody) +
                ": Connection refused.\nQUORVEL must be started again to use another address.")
      << "each line a sentence, which a screen reader does not run into the next";
  EXPECT_EQ(QApplication::focusWidget(), req) << "the notice must not take the keyboard";
}

// A host that cannot work leads to the main view, as any failed Connect does;
// the notice must show the host exactly as typed, blanks too, and say that
// there is no other way to another address than a new start.
TEST_F(WindowTest, AHostThatCannotWorkIsQuotedAsTyped) {
  ScriptedBoard board(testing::replying("index"));
  const std::string listening = "127.0.0.1:" + std::to_string(board.port());
  // None of these can be an IPv4 address or a host name, whatever a resolver
  // answers or however long it takes. "%2" is quoted as typed, not taken
  // for the notice's place of the port.
  for (const std::string& host : {std::string(" 127.0.0.1"), listening, std::string("::1"),
                                  std::string("[::1]"), std::string("127.0.0.1:%2")}) {
    SCOPED_TRACE(host);
    drop_window();
    start_up();
    settle();
    serie->setText(QString::fromStdString(host));
    episodio->setText(QString::number(board.port()));
    const std::string printed = printed_by_click(but);

    ASSERT_TRUE(out) << "the main view is shown";
    EXPECT_EQ(out->text(), "---");
    EXPECT_EQ(ib, host) << "kept as typed";
    EXPECT_THAT(printed, HasSubstr("Connection error \n"));
    ASSERT_TRUE(notice->isVisible());
    const std::string said = notice_text->text().toStdString();
    EXPECT_THAT(said, HasSubstr("No answer from \"" + host + "\" port "));
    EXPECT_THAT(said, HasSubstr("QUORVEL must be started again to use another address."));
    if (host == "::1") {
      EXPECT_THAT(said, HasSubstr("QUORVEL reaches boards over IPv4, and \"::1\" is an IPv6 "
                                  "address"))
          << "in words a newcomer can act on";
    }
  }
  EXPECT_EQ(board.connections(), 0);
}

TEST_F(WindowTest, BadPortKeepsTheConnectionView) {
  ScriptedBoard board(testing::replying("index"));
  for (const char* text : {"   ", "8 0", "abc", "70000", "-1", "99999999999999999999"}) {
    serie->setText(QStringLiteral("127.0.0.1"));
    episodio->setText(QString::fromLatin1(text));
    ::testing::internal::CaptureStderr();
    click(but);
    const std::string report = ::testing::internal::GetCapturedStderr();

    EXPECT_THAT(report, HasSubstr("Connect")) << text;
    EXPECT_THAT(report, HasSubstr("0 to 65535")) << text;
    EXPECT_EQ(shown(), (std::vector<QWidget*>{b, serie, c, episodio, but})) << text;
    EXPECT_EQ(episodio->text(), QString::fromLatin1(text));
    EXPECT_EQ(serie->text(), "127.0.0.1");
    EXPECT_FALSE(req) << "nothing of the main view is made";
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(ffre, "---");
    QTest::keyClick(episodio, Qt::Key_Escape);
    EXPECT_FALSE(notice->isVisible()) << "Escape dismisses the notice";
  }
  EXPECT_EQ(board.connections(), 0);
}

TEST_F(WindowTest, InvalidFirstReplyKeepsTheConnectionView) {
  ScriptedBoard board(testing::replying("caf\xc3"));
  ::testing::internal::CaptureStderr();
  connect_to(board.port());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("UTF-8"));
  EXPECT_EQ(shown(), (std::vector<QWidget*>{b, serie, c, episodio, but}));
  EXPECT_EQ(ffre, "---");
  EXPECT_TRUE(notice->isVisible());
}

TEST_F(WindowTest, WindowKeepsItsSizeWhenTheReplyOverflows) {
  std::string tall;
  for (int i = 0; i < 200; ++i) {
    tall += "line " + std::to_string(i) + "\n";
  }
  ScriptedBoard board(testing::replying(tall));
  connect_to(board.port());
  EXPECT_EQ(win->size(), QSize(800, 500));
  EXPECT_EQ(out->height(), out->sizeHint().height()) << "cut off, not squeezed";
  EXPECT_GT(out->mapTo(win, QPoint(0, out->height())).y(), 500);
  for (QWidget* element : shown()) {
    const QWidget* natural = element == out->parentWidget() ? out.data() : element;
    EXPECT_EQ(element->height(), natural->sizeHint().height());
  }
}

class MainViewTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    board.emplace(testing::replying("the index " + instruction));
    connect_to(board->port());
  }
  void TearDown() override {
    board.reset();
    WindowTest::TearDown();
  }
  std::vector<std::string> requests_after_connect() {
    auto all = board->requests();
    all.erase(all.begin());
    return all;
  }
  std::optional<ScriptedBoard> board;
};

TEST_F(MainViewTest, SearchSendsTheFieldExactlyAndShowsTheResult) {
  for (const char* typed : {"  two  blanks_and_under_scores ", "index", ""}) {
    board->set_script(testing::replying(std::string("found: ") + typed + " " + instruction));
    req->setText(QString::fromUtf8(typed));
    click(button("Search"));
    EXPECT_EQ(board->requests().back(), typed);
    EXPECT_EQ(out->text().toStdString(),
              std::string("result:\nfound: ") + typed + " click on Post");
    EXPECT_EQ(req->text(), QString::fromUtf8(typed)) << "the request field is never cleared";
  }
}

TEST_F(MainViewTest, HomeFetchesTheIndexAgain) {
  board->set_script(testing::replying("new index\n" + instruction + instruction));
  click(button("Home"));
  EXPECT_EQ(requests_after_connect(), std::vector<std::string>{"index"});
  EXPECT_EQ(out->text(), "result:\nnew index\nclick on Postclick on Post");
}

TEST_F(MainViewTest, HomeAfterTheServerHasGoneShowsTheEarlierReply) {
  board.reset();
  EXPECT_THAT(printed_by_click(button("Home")), HasSubstr("Connection error \n"));
  EXPECT_EQ(out->text(), "result:\nthe index click on Post");
  EXPECT_TRUE(notice->isVisible());
  EXPECT_THAT(notice_text->text().toStdString(), HasSubstr("Connection refused"));

  board.emplace(testing::replying("back again"));
  // The board comes back on another port; the address stays fixed, so only
  // a notice dismissal is left to check here.
  QTest::mouseClick(notice->findChild<QPushButton*>(), Qt::LeftButton);
  EXPECT_FALSE(notice->isVisible());
}

TEST_F(MainViewTest, InvalidReplyLeavesTheOutputAsItWas) {
  const QString before = out->text();
  board->set_script(testing::replying("\xff"));
  ::testing::internal::CaptureStderr();
  click(button("Search"));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Search"));
  EXPECT_EQ(out->text(), before);
  EXPECT_EQ(ffre, "the index " + instruction);
  EXPECT_TRUE(notice->isVisible());
}

TEST_F(MainViewTest, UploadSendsTheNameFromTheRequestFieldAtUpload) {
  const struct {
    const char* name_at_post;
    const char* name_at_upload;
    const char* article;
    std::string request;
  } cases[] = {
      {"alice", "alice", "hello_board, it's me", "post_alice_hello_board, it's me"},
      {"old_name", "new name", "text", "post_new name_text"},
      {"", "", "", "post__"},
  };
  for (const auto& c : cases) {
    const QString shown_before = out->text();
    req->setText(QString::fromUtf8(c.name_at_post));
    click(button("Post"));
    ASSERT_TRUE(ferb && art && fin && canc);
    EXPECT_EQ(ferb->text(), QStringLiteral("Writing post: ") + QString::fromUtf8(c.name_at_post));
    EXPECT_EQ(ferb->textFormat(), Qt::PlainText);
    const auto elements = shown();
    EXPECT_EQ(std::vector<QWidget*>(elements.end() - 5, elements.end()),
              (std::vector<QWidget*>{out->parentWidget(), ferb, art, fin, canc}));
    EXPECT_EQ(QApplication::focusWidget(), art);

    QTest::keyClicks(art, QString::fromUtf8(c.article));
    req->setText(QString::fromUtf8(c.name_at_upload));
    board->set_script(testing::replying("stored"));
    click(fin);

    EXPECT_EQ(board->requests().back(), c.request);
    EXPECT_TRUE(!ferb && !art && !fin && !canc) << "the composer is removed";
    EXPECT_EQ(shown().size(), 6U);
    EXPECT_EQ(out->text(), shown_before) << "Upload does not show its reply";
    EXPECT_EQ(ffre, "stored");
    EXPECT_EQ(QApplication::focusWidget(), req);
  }
}

TEST_F(MainViewTest, CancelSendsNothingAndClosesTheComposer) {
  click(button("Post"));
  QTest::keyClicks(art, "thrown away");
  click(canc);
  EXPECT_TRUE(!ferb && !art && !fin && !canc);
  EXPECT_EQ(shown().size(), 6U);
  EXPECT_TRUE(requests_after_connect().empty());
  EXPECT_EQ(board->connections(), 1);
}

// A failure before the request has left means that nothing was stored; one
// after it may come once the board has stored the post, and the user must
// not be told that it was not sent, or a retry posts it twice: the keyboard
// goes to the notice, and the first retry of the same post says that the
// next sends it a second time, and sends nothing. Either way the composer
// keeps the article, and a retry that reaches the board counts as sent,
// whatever the failed try before it left behind.
TEST_F(MainViewTest, AFailedUploadSaysWhetherThePostMayHaveBeenStored) {
  using Kind = testing::Script::Kind;
  const struct {
    const char* name;
    std::optional<testing::Script> script;  // nullopt: no board listening
    const char* said;
  } cases[] = {
      {"nobody listening", std::nullopt, "The post was not sent. No answer from"},
      {"reset once the post was read", testing::of_kind(Kind::reset_after_request),
       "The post may have been stored"},
      {"an answer later than the bound", testing::of_kind(Kind::stay_silent),
       "The post may have been stored: it reached the board, whose answer did not come. Home "
       "shows whether it was. No answer from \"127.0.0.1\" port "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    req->setText(QStringLiteral("bob"));
    click(button("Post"));
    QTest::keyClicks(art, "words worth keeping");
    if (c.script) {
      board->set_script(*c.script);
    } else {
      board.reset();
    }
    const std::string printed = printed_by_click(fin);
    ASSERT_TRUE(ferb && art && fin && canc);
    EXPECT_EQ(art->text(), "words worth keeping");
    EXPECT_EQ(ferb->text(), "Writing post: bob");
    EXPECT_TRUE(notice->isVisible());
    EXPECT_THAT(notice_text->text().toStdString(), HasSubstr(c.said));
    if (c.script && c.script->kind == Kind::stay_silent) {
      EXPECT_THAT(notice_text->text().toStdString(),
                  HasSubstr(": the board took the connection and did not answer within 0.3 s."))
          << "not the system's \"Connection timed out\"";
    }
    if (c.script) {
      EXPECT_THAT(notice_text->text().toStdString(), HasSubstr("Home shows whether it was."));
      EXPECT_THAT(printed, HasSubstr("Succesfully connected to ('127.0.0.1', "));
    }
    EXPECT_THAT(printed, HasSubstr("Connection error \n")) << "the lines stay as they are";
    EXPECT_THAT(printed, ::testing::Not(HasSubstr("Killing connection...")));

    if (!board) {
      board.emplace(testing::replying(""));
      port = board->port();
    }
    board->set_script(testing::replying("Stored post #2 under \"bob\".\n"));
    const std::size_t requests = board->requests().size();
    EXPECT_EQ(notice->isAncestorOf(QApplication::focusWidget()), c.script.has_value())
        << "the keyboard is on Dismiss after a post left unsure, only then";
    if (c.script) {
      printed_by_click(fin);
      EXPECT_EQ(board->requests().size(), requests) << "the same post is not sent at once";
      EXPECT_THAT(notice_text->text().toStdString(),
                  HasSubstr("Upload again sends it a second time."));
      EXPECT_TRUE(notice->isAncestorOf(QApplication::focusWidget()));
      ASSERT_TRUE(art);
      EXPECT_EQ(art->text(), "words worth keeping");
    }
    printed_by_click(fin);
    EXPECT_EQ(board->requests().size(), requests + 1);
    EXPECT_EQ(board->requests().back(), "post_bob_words worth keeping");
    EXPECT_TRUE(!ferb && !art && !fin && !canc) << "the retry was stored";
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice_text->text(), "The board answered: Stored post #2 under \"bob\".")
        << "the failure it reported is over, and the board's answer is shown";
    EXPECT_EQ(notice_text->textFormat(), Qt::PlainText);
  }
}

// The board refuses a post with an answer that begins "Not stored:": the
// article must stay, to be mended and sent again.
// What an Upload said of its post (a refusal, a failure, the board's
// answer) names what the user could mend; the next composer takes it away,
// while a notice about anything else stays.
TEST_F(MainViewTest, ANewComposerTakesAwayWhatTheLastUploadSaid) {
  const struct {
    const char* what;
    std::optional<testing::Script> answer;  // nullopt: no board listening
  } cases[] = {
      {"a refusal", testing::replying("Not stored: a post needs a name.\n")},
      {"a stored post", testing::replying("Stored post #2 under \"x\".\n")},
      {"a failed Upload", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    req->setText(QStringLiteral("x"));
    click(button("Post"));
    QTest::keyClicks(art, "my article");
    const unsigned short listening = port;
    if (c.answer) {
      board->set_script(*c.answer);
    } else {
      port = testing::closed_port();
    }
    printed_by_click(fin);
    port = listening;
    ASSERT_TRUE(notice->isVisible());
    if (art) {
      click(canc);
    }
    ASSERT_TRUE(notice->isVisible()) << "Cancel leaves what the Upload said";
    req->setText(QStringLiteral("mended"));
    click(button("Post"));
    EXPECT_FALSE(notice->isVisible()) << notice_text->text().toStdString();
    EXPECT_EQ(QApplication::focusWidget(), art);
    click(canc);
  }
  // A notice about something else, a failed Search, stays.
  const unsigned short listening = port;
  port = testing::closed_port();
  printed_by_click(button("Search"));
  port = listening;
  ASSERT_TRUE(notice->isVisible());
  click(button("Post"));
  EXPECT_TRUE(notice->isVisible());
}

TEST_F(MainViewTest, ARefusedPostKeepsTheComposerWithItsText) {
  const struct {
    std::string answer;
    bool kept;
  } cases[] = {
      {"Not stored: a post needs a name. Type it in the request field.\n", true},
      {"Not stored: the board cannot reach its store. Try again in a moment.\n", true},
      {"Not stored:", true},
      {"Stored post #7 under \"x\".\n", false},
      {"not stored: lower case is not the board's refusal\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    req->setText(QStringLiteral("x"));
    click(button("Post"));
    QTest::keyClicks(art, "my article");
    board->set_script(testing::replying(c.answer));
    printed_by_click(fin);
    EXPECT_EQ(static_cast<bool>(art), c.kept);
    if (c.kept) {
      EXPECT_EQ(art->text(), "my article");
      EXPECT_TRUE(ferb && fin && canc);
    }
    ASSERT_TRUE(notice->isVisible());
    EXPECT_EQ(notice_text->text().toStdString(),
              "The board answered: " + c.answer.substr(0, c.answer.find_last_not_of('\n') + 1));
    if (art) {
      click(canc);
    }
  }
}

// A notice that comes over the element that has the keyboard, such as the
// board's refusal over a composer near the window's bottom, takes the
// keyboard to its Dismiss button, so that nothing is typed into, and
// posted from, a field that cannot be seen; Return or Escape there gives
// it back.
TEST_F(MainViewTest, ANoticeOverTheKeyboardTakesItToDismiss) {
  bool covered_once = false;
  for (int lines = 0; lines < 30; ++lines) {
    SCOPED_TRACE(std::to_string(lines) + " lines");
    std::string reply = "Not stored: the article is empty.\n";
    for (int i = 0; i < lines; ++i) {
      reply += "line " + std::to_string(i) + "\n";
    }
    board->set_script(testing::replying(reply));
    printed_by_click(button("Home"));
    notice->hide();
    req->setText(QStringLiteral("bob"));
    click(button("Post"));
    if (QApplication::focusWidget() != art) {
      click(canc);
      continue;  // out of sight from the start
    }
    testing::printed_by([] {
      QTest::keyClick(art, Qt::Key_Return);
      settle();
    });
    ASSERT_TRUE(art) << "refused, so kept";
    ASSERT_TRUE(notice->isVisible());
    QWidget* focused = QApplication::focusWidget();
    const bool art_covered = art->mapTo(win, QPoint(0, art->height())).y() > notice->y();
    if (art_covered) {
      covered_once = true;
      ASSERT_TRUE(notice->isAncestorOf(focused)) << "the keyboard is on Dismiss";
      QTest::keyClicks(focused, "typed");
      EXPECT_EQ(art->text(), "") << "nothing goes into the unseen article";
      QTest::keyClick(focused, lines % 2 == 0 ? Qt::Key_Return : Qt::Key_Escape);
      settle();
      EXPECT_FALSE(notice->isVisible());
      EXPECT_EQ(QApplication::focusWidget(), art.data()) << "and back, now in sight";
    } else {
      EXPECT_EQ(focused, art.data()) << "a notice below the article leaves the keyboard there";
    }
    click(canc);
  }
  EXPECT_TRUE(covered_once);
}

TEST_F(MainViewTest, PostSaysWhereTheBoardCutsANameWithAnUnderscore) {
  const struct {
    const char* typed;
    const char* said;  // "" for no notice
  } cases[] = {
      {"bob", ""},
      {"bob_smith", "up to its first \"_\": this post will go under \"bob\"."},
      {"a_b_c", "up to its first \"_\": this post will go under \"a\"."},
      {"_x", "up to its first \"_\": this post would have no name"},
      {"", "This post needs a name: the board refuses a post without one."},
  };
  for (const auto& c : cases) {
    notice->hide();
    req->setText(QString::fromUtf8(c.typed));
    click(button("Post"));
    EXPECT_EQ(notice->isVisible(), *c.said != '\0') << c.typed;
    if (*c.said != '\0') {
      EXPECT_THAT(notice_text->text().toStdString(), HasSubstr(c.said));
    }
    board->set_script(testing::replying("Stored"));
    click(fin);
    EXPECT_EQ(board->requests().back(), std::string("post_") + c.typed + "_") << "sent as typed";
  }
}

// The request went out, so the board may have stored the post: the notice
// says so before a second Return posts it again.
TEST_F(MainViewTest, InvalidUploadReplyKeepsTheComposerAndSaysThePostMayBeStored) {
  click(button("Post"));
  QTest::keyClicks(art, "text");
  board->set_script(testing::replying("\xc3"));
  ::testing::internal::CaptureStderr();
  click(fin);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Upload"));
  ASSERT_TRUE(art);
  EXPECT_EQ(art->text(), "text");
  ASSERT_TRUE(notice->isVisible());
  const std::string said = notice_text->text().toStdString();
  EXPECT_THAT(said, HasSubstr("The post may have been stored"));
  EXPECT_THAT(said, HasSubstr("Home shows whether it was."));
  EXPECT_THAT(said, HasSubstr("not valid UTF-8"));
}

// One Return too many must not post the same article twice: after an
// answer that leaves the post unsure, Return (typed ahead, or meant for the
// article) dismisses the notice; the next, in the article, says what a
// second Upload does and sends nothing; only the Upload after that sends
// the post again. A changed article is another post, and goes at once.
// Nothing typed is lost.
TEST_F(MainViewTest, ReturnAfterAnUnsureUploadSendsTheSamePostOnlyWhenAsked) {
  using Kind = testing::Script::Kind;
  const auto press_return = [] {
    testing::printed_by([] {
      ::testing::internal::CaptureStderr();
      QTest::keyClick(win->windowHandle(), Qt::Key_Return);
      settle();
      ::testing::internal::GetCapturedStderr();
    });
  };
  const auto keyboard_on_notice = [] {
    return notice->isVisible() && notice->isAncestorOf(QApplication::focusWidget());
  };
  const struct {
    const char* name;
    testing::Script script;
  } unsure[] = {
      {"an answer that is not UTF-8", testing::replying("\xc3")},
      {"reset once the post was read", testing::of_kind(Kind::reset_after_request)},
      {"no answer within the bound", testing::of_kind(Kind::stay_silent)},
  };
  req->setText(QStringLiteral("bob"));
  for (const auto& c : unsure) {
    SCOPED_TRACE(c.name);
    click(button("Post"));
    QTest::keyClicks(art, "once");
    board->set_script(c.script);
    const std::size_t requests = board->requests().size();
    press_return();
    ASSERT_EQ(board->requests().size(), requests + 1);
    ASSERT_TRUE(art);
    EXPECT_THAT(notice_text->text().toStdString(), HasSubstr("The post may have been stored"));
    EXPECT_TRUE(keyboard_on_notice());
    press_return();
    EXPECT_FALSE(notice->isVisible()) << "Return dismissed the notice";
    EXPECT_EQ(QApplication::focusWidget(), art);
    press_return();
    EXPECT_EQ(board->requests().size(), requests + 1) << "Return in the article sent nothing";
    EXPECT_THAT(notice_text->text().toStdString(),
                HasSubstr("Upload again sends it a second time."));
    EXPECT_TRUE(keyboard_on_notice());
    ASSERT_TRUE(art);
    EXPECT_EQ(art->text(), "once");
    press_return();
    EXPECT_EQ(QApplication::focusWidget(), art);
    board->set_script(testing::replying("Stored post #3 under \"bob\".\n"));
    press_return();
    EXPECT_EQ(board->requests().size(), requests + 2) << "asked for, it is sent again";
    EXPECT_EQ(board->requests().back(), "post_bob_once");
    EXPECT_FALSE(art);
  }

  click(button("Post"));
  QTest::keyClicks(art, "first words");
  board->set_script(testing::replying("\xc3"));
  press_return();
  ASSERT_TRUE(keyboard_on_notice());
  press_return();
  QTest::keyClicks(art, ", and more");
  board->set_script(testing::replying("Stored post #4 under \"bob\".\n"));
  const std::size_t requests = board->requests().size();
  press_return();
  EXPECT_EQ(board->requests().size(), requests + 1) << "a changed article goes at once";
  EXPECT_EQ(board->requests().back(), "post_bob_first words, and more");
  EXPECT_FALSE(art);
}

TEST_F(MainViewTest, SecondPostAddsNoSecondComposer) {
  click(button("Post"));
  QTest::keyClicks(art, "draft");
  req->setFocus();
  click(button("Post"));
  int article_fields = 0;
  for (auto* field : win->findChildren<QLineEdit*>()) {
    article_fields += field->accessibleName() == "Article" ? 1 : 0;
  }
  EXPECT_EQ(article_fields, 1);
  EXPECT_EQ(shown().size(), 10U);
  EXPECT_EQ(art->text(), "draft");
  EXPECT_EQ(QApplication::focusWidget(), art);
}

TEST_F(MainViewTest, KeyboardDrivesSearchUploadAndCancel) {
  board->set_script(testing::replying("keyed"));
  req->setText(QStringLiteral("by keyboard"));
  QTest::keyClick(req, Qt::Key_Return);
  settle();
  EXPECT_EQ(board->requests().back(), "by keyboard");
  EXPECT_EQ(out->text(), "result:\nkeyed");

  click(button("Post"));
  QTest::keyClicks(art, "abc");
  QTest::keyClick(art, Qt::Key_Escape);
  settle();
  EXPECT_FALSE(art);
  EXPECT_EQ(board->requests().size(), 2U) << "Escape cancels and sends nothing";

  click(button("Post"));
  QTest::keyClicks(art, "def");
  QTest::keyClick(art, Qt::Key_Return);
  settle();
  EXPECT_EQ(board->requests().back(), "post_by keyboard_def");
  EXPECT_FALSE(art);
}

// Whatever a server sends, each action ends within the exchange's bound, the
// window keeps its size and shows the bytes as plain text, and the next
// action works.
TEST_F(MainViewTest, HostileRepliesAreShownAsPlainTextAndTheNextActionWorks) {
  std::string controls;
  for (char byte = 0; byte < 32; ++byte) {
    controls += byte;
  }
  controls += '\x7f';
  const auto one_byte_parts = [](const std::string& text) {
    std::vector<std::string> parts;
    for (char byte : text) {
      parts.emplace_back(1, byte);
    }
    return parts;
  };
  const std::string slow_text(200, 's');
  const struct {
    const char* name;
    testing::Script script;
    std::string shown;  // the reply as the output area must hold it
  } cases[] = {
      {"control bytes and DEL", testing::replying(controls), controls},
      {"NUL bytes", testing::replying(std::string("a\0b\0\0c", 6)), std::string("a\0b\0\0c", 6)},
      {"one line of 4096 bytes", testing::replying(std::string(4096, 'w')), std::string(4096, 'w')},
      {"10,000 line feeds", testing::replying(std::string(10000, '\n')), std::string(4096, '\n')},
      {"right-to-left override", testing::replying("\u202eevil.exe\u202c"), "\u202eevil.exe\u202c"},
      {"markup", testing::replying("<h1>big</h1><a href=\"x\">link</a>&amp;<img src=\"y\">"),
       "<h1>big</h1><a href=\"x\">link</a>&amp;<img src=\"y\">"},
      {"a short reply dribbled",
       {testing::Script::Kind::reply, one_byte_parts("drip"), 10ms},
       "drip"},
      {"a long reply dribbled past the bound",
       {testing::Script::Kind::reply, one_byte_parts(slow_text), 10ms},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    board->set_script(c.script);
    const auto started = std::chrono::steady_clock::now();
    printed_by_click(button("Search"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, exchange_wait_limit + 1s);

    EXPECT_EQ(win->size(), QSize(800, 500));
    EXPECT_EQ(out->textFormat(), Qt::PlainText);
    const std::string held = out->text().toStdString();
    if (c.shown.empty()) {
      const std::string slow_shown = "result:\n" + slow_text;
      EXPECT_GT(held.size(), std::string("result:\n").size()) << "what came in time is shown";
      EXPECT_LT(held.size(), slow_shown.size());
      EXPECT_EQ(held, slow_shown.substr(0, held.size()));
    } else {
      EXPECT_EQ(held, result_text(c.shown));
    }

    board->set_script(testing::replying("calm again"));
    printed_by_click(button("Home"));
    EXPECT_EQ(out->text(), "result:\ncalm again");
    EXPECT_FALSE(notice->isVisible());
  }
}

// A reply line far wider than the window must not push the other elements
// off to the side: they stay whole and centred, and the line is cut equally
// at both sides, before and after the window is resized.
TEST_F(WindowTest, AWideReplyLineMovesNothing) {
  const std::string wide = std::string(200, '<') + "MMMM" + std::string(200, '>');
  ScriptedBoard board(testing::replying(wide + "\nshort line"));
  connect_to(board.port());
  for (const QSize size : {QSize(800, 500), QSize(1000, 600), QSize(640, 480)}) {
    win->resize(size);
    settle();
    EXPECT_EQ(win->size(), size);
    const auto elements = shown();
    for (QWidget* element : std::vector<QWidget*>(elements.begin(), elements.end() - 1)) {
      const QRect where(element->mapTo(win, QPoint(0, 0)), element->size());
      EXPECT_EQ(element->width(), std::clamp(element->sizeHint().width(), element->minimumWidth(),
                                             element->maximumWidth()))
          << "whole";
      EXPECT_NEAR(where.center().x(), size.width() / 2.0, 1) << "centred";
      EXPECT_GE(where.left(), 0);
      EXPECT_LE(where.right(), size.width());
    }
    const QWidget* strip = out->parentWidget();
    const QRect area(strip->mapTo(win, QPoint(0, 0)), strip->size());
    EXPECT_EQ(area.left(), 0);
    EXPECT_EQ(area.width(), size.width()) << "the output area is cut to the window";
    // The pixels: the heading's colour sits in the middle of the window, and
    // the wide line's middle is drawn where the window's middle is.
    const QImage picture = win->grab().toImage();
    const QWidget* heading = elements.front();
    const QPoint heading_middle = heading->mapTo(win, heading->rect().center());
    EXPECT_EQ(picture.pixelColor(heading_middle.x() - heading->width() / 2 - 2, heading_middle.y()),
              QColor(26, 26, 26))
        << "nothing but the window's background beside the heading";
    EXPECT_EQ(picture.pixelColor(heading->mapTo(win, QPoint(1, 1))), QColor(38, 38, 38));
    const QFontMetrics metrics(out->font());
    const int line_top = area.top();
    EXPECT_NEAR(marker_middle(picture, line_top, line_top + metrics.height()), size.width() / 2.0,
                metrics.horizontalAdvance(QLatin1Char('M')))
        << "the middle of the line is drawn in the middle of the window: cut equally at both sides";
    bool ink_at_both_edges = false;
    const int line_y = line_top + metrics.height() / 2;
    for (int dy = -3; dy <= 3 && !ink_at_both_edges; ++dy) {
      const QColor paper = QApplication::palette().color(QPalette::Window);
      ink_at_both_edges = picture.pixelColor(1, line_y + dy) != paper &&
                          picture.pixelColor(size.width() - 2, line_y + dy) != paper;
    }
    EXPECT_TRUE(ink_at_both_edges) << "the line runs off both edges";
  }
}

// Whichever view is shown, the window cannot shrink until one of its
// elements is cut: the reply excepted, which may be taller than any window.
TEST_F(WindowTest, WindowIsNeverSmallerThanTheViewShown) {
  ScriptedBoard board(testing::replying("index"));
  for (const bool main_view : {false, true}) {
    SCOPED_TRACE(main_view ? "main view" : "connection view");
    if (main_view) {
      connect_to(board.port());
    }
    win->resize(10, 10);
    settle();
    auto elements = shown();
    if (main_view) {
      ASSERT_EQ(elements.back(), out->parentWidget());
      elements.pop_back();
    }
    for (QWidget* element : elements) {
      const QRect where(element->mapTo(win, QPoint(0, 0)), element->size());
      EXPECT_TRUE(win->rect().contains(where)) << "every element of the view stays whole and seen";
    }
    EXPECT_LT(win->width(), 800);
    win->resize(800, 500);
    settle();
  }
}

// At any font size a field shows the same number of characters.
TEST(FieldWidth, FieldsAreSizedInCharactersOfTheirFont) {
  const QFont before = QApplication::font();
  for (const int points : {0, 20, 6}) {
    SCOPED_TRACE(points);
    QFont font = before;
    if (points > 0) {
      font.setPointSize(points);
    }
    QApplication::setFont(font);
    start_up();
    const QFontMetrics metrics(serie->font());
    EXPECT_GE(serie->width(), metrics.horizontalAdvance(QString(30, QLatin1Char('x'))));
    EXPECT_LT(serie->width(), metrics.horizontalAdvance(QString(50, QLatin1Char('x'))));
    EXPECT_EQ(episodio->width(), serie->width());
    drop_window();
  }
  QApplication::setFont(before);
}

// Records what the window paints while an exchange waits.
class PaintWatch : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watching && watched == win && event->type() == QEvent::Paint) {
      painted += static_cast<QPaintEvent*>(event)->region();
    }
    return false;
  }
  bool watching = false;
  QRegion painted;
};

// An exchange that waits for a slow board still lets the window paint and
// follow a resize.
TEST_F(MainViewTest, WindowPaintsWhileTheBoardIsSlow) {
  const testing::WaitLimit slow_board{10000ms};
  board->set_script(testing::in_parts({"", "slow answer"}, 4000ms));
  PaintWatch watch;
  win->installEventFilter(&watch);
  QTimer::singleShot(300ms, [] { win->resize(1000, 650); });
  // Only what is painted before the click returns: the wait is inside it.
  QPushButton* home = button("Home");
  testing::printed_by([&] {
    watch.watching = true;
    QTest::mouseClick(home, Qt::LeftButton);
    watch.watching = false;
  });
  win->removeEventFilter(&watch);
  settle();

  EXPECT_EQ(out->text(), "result:\nslow answer");
  EXPECT_TRUE(watch.painted.contains(QPoint(950, 620)))
      << "the newly uncovered area was painted during the wait";
  EXPECT_EQ(board->requests().back(), "index");
}

TEST_F(MainViewTest, ClosingTheWindowDuringAWaitEndsTheActionCleanly) {
  const testing::WaitLimit slow_board{10000ms};
  board->set_script(testing::of_kind(testing::Script::Kind::stay_silent));
  // Qt takes the slot that singleShot makes, out of the analyzer's sight.
  // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDeleteLeaks)
  QTimer::singleShot(300ms, [] { win->close(); });
  const auto started = std::chrono::steady_clock::now();
  const std::string printed = printed_by_click(button("Search"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the wait was given up";
  settle();
  EXPECT_FALSE(win) << "the window is gone once the action has ended";
  EXPECT_THAT(printed, ::testing::Not(HasSubstr("Connection error")))
      << "nothing failed: the user ended the exchange";
  EXPECT_THAT(printed, ::testing::Not(HasSubstr("Errno")));
}

// Ctrl+Q and Ctrl+W close the window, as in a desktop's other programs, in
// either view and during a wait, which they end at once.
TEST_F(WindowTest, CtrlQAndCtrlWCloseTheWindow) {
  for (const Qt::Key key : {Qt::Key_Q, Qt::Key_W}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(win);
    QTest::keyClick(serie, key, Qt::ControlModifier);
    settle();
    EXPECT_FALSE(win) << "closed from the connection view";
    start_up();
    settle();
  }
  const testing::WaitLimit slow_board{10000ms};
  ScriptedBoard board(testing::of_kind(testing::Script::Kind::stay_silent));
  for (const Qt::Key key : {Qt::Key_Q, Qt::Key_W}) {
    SCOPED_TRACE(key);
    // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDeleteLeaks)
    QTimer::singleShot(300ms,
                       [key] { QTest::keyClick(win->windowHandle(), key, Qt::ControlModifier); });
    serie->setText(QStringLiteral("127.0.0.1"));
    episodio->setText(QString::number(board.port()));
    const auto started = std::chrono::steady_clock::now();
    const std::string printed = printed_by_click(but);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the wait was given up";
    settle();
    EXPECT_FALSE(win) << "closed during a wait";
    EXPECT_THAT(printed, ::testing::Not(HasSubstr("Connection error")));
    start_up();
    settle();
  }
}

// A wait that lasts says, and has a screen reader say, what it waits for,
// and the sign goes with the wait; a short one shows nothing.
TEST_F(MainViewTest, ALongWaitSaysWhatItWaitsForUntilItEnds) {
  const testing::WaitLimit slow_board{10000ms};
  for (const auto& [delay, signed_] : {std::pair{2500ms, true}, {0ms, false}}) {
    SCOPED_TRACE(delay.count());
    board->set_script(testing::in_parts({"", "slow answer"}, delay));
    QStringList said_during;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
      if (notice->isVisible() && !said_during.contains(notice_text->text())) {
        said_during << notice_text->text();
      }
    });
    look.start(20ms);
    printed_by_click(button("Home"));
    look.stop();
    if (signed_) {
      EXPECT_EQ(said_during,
                QStringList{QStringLiteral("Waiting for 127.0.0.1 port %1\u2026").arg(port)});
    } else {
      EXPECT_EQ(said_during, QStringList{}) << "a short wait shows no sign";
    }
    EXPECT_FALSE(notice->isVisible()) << "the sign goes when the wait ends";
    EXPECT_EQ(out->text(), "result:\nslow answer");
  }
}

// Keys that come through the window, as the window system's do, while an
// exchange waits are handled once it has ended, so the board sees one
// request at a time.
TEST_F(MainViewTest, KeysThroughTheWindowDuringAWaitAreHandledAfterIt) {
  const testing::WaitLimit slow_board{10000ms};
  board->set_script(testing::in_parts({"", "slow answer"}, 1500ms));
  req->setText(QStringLiteral("bob"));
  req->setFocus();
  QTimer::singleShot(300ms, [] {
    for (const char key : std::string("alice")) {
      QTest::keyClick(win->windowHandle(), key);
    }
    QTest::keyClick(win->windowHandle(), Qt::Key_Return);
  });
  testing::printed_by([] {
    QTest::keyClick(req, Qt::Key_Return);
    settle();
  });

  EXPECT_EQ(requests_after_connect(), (std::vector<std::string>{"bob", "bobalice"}));
  EXPECT_EQ(board->overlaps(), 0) << "no request was sent while another waited";
}

TEST_F(MainViewTest, TheNoticeLiesOverTheWindowsBottomEdge) {
  const auto where = [] {
    std::vector<QRect> places;
    for (QWidget* element : shown()) {
      places.emplace_back(element->mapTo(win, QPoint(0, 0)), element->size());
    }
    return places;
  };
  board.reset();
  printed_by_click(button("Home"));
  notice->hide();
  const auto before = where();
  printed_by_click(button("Home"));
  ASSERT_TRUE(notice->isVisible());
  EXPECT_EQ(notice->window(), win.data()) << "part of the window, not one of its own";
  EXPECT_EQ(notice->mapTo(win, QPoint(0, notice->height())).y(), win->height());
  const auto after = where();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i], before[i])
        << "element " << i << " moved: " << before[i].x() << "," << before[i].y() << " "
        << before[i].width() << "x" << before[i].height() << " to " << after[i].x() << ","
        << after[i].y() << " " << after[i].width() << "x" << after[i].height();
  }
  win->resize(900, 700);
  settle();
  EXPECT_EQ(notice->mapTo(win, QPoint(0, notice->height())).y(), 700) << "it follows the window";
  EXPECT_EQ(QApplication::focusWidget(), button("Home")) << "it never takes the keyboard itself";

  // Reachable with Tab, and dismissed from the keyboard, which goes back
  // to where it was.
  auto* dismiss = notice->findChild<QPushButton*>();
  QWidget* before_dismiss = nullptr;
  for (int i = 0; i < 12 && QApplication::focusWidget() != dismiss; ++i) {
    before_dismiss = QApplication::focusWidget();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  ASSERT_EQ(QApplication::focusWidget(), dismiss);
  QTest::keyClick(dismiss, Qt::Key_Return);
  EXPECT_FALSE(notice->isVisible());
  EXPECT_EQ(QApplication::focusWidget(), before_dismiss);
}

// What the notice says about the composer goes with it, and nothing else
// does; Escape dismisses the notice when no composer is open, and cancels
// the composer, not the notice, when one is.
TEST_F(MainViewTest, TheNoticeGoesWithTheComposerAndEscapeDismissesIt) {
  std::string tall;
  for (int i = 0; i < 60; ++i) {
    tall += "line " + std::to_string(i) + "\n";
  }
  const struct {
    const char* what;
    std::string reply;
    const char* name;
    bool failure_after_post;  // a Search that finds no board, with the composer open
    bool short_window;        // too short for the composer, whatever the reply gives up
  } cases[] = {
      {"the name's warning", "short", "a_b", false, false},
      {"the composer out of sight", tall, "bob", false, true},
      {"a failure while the composer is open", "short", "a_b", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    board->set_script(testing::replying(c.reply));
    printed_by_click(button("Home"));
    win->resize(800, c.short_window ? win->minimumHeight() : 500);
    settle();
    req->setText(QString::fromLatin1(c.name));
    click(button("Post"));
    ASSERT_TRUE(notice->isVisible());
    if (c.failure_after_post) {
      board->set_script(testing::replying(std::string()));
      const unsigned short listening = port;
      port = testing::closed_port();
      printed_by_click(button("Search"));
      port = listening;
      ASSERT_THAT(notice_text->text().toStdString(), HasSubstr("No answer from"));
    }
    req->setFocus();
    QTest::keyClick(req, Qt::Key_Escape);
    settle();
    EXPECT_TRUE(art) << "Escape outside the composer leaves it";
    EXPECT_FALSE(notice->isVisible()) << "and dismisses the notice";
    QTest::keyClick(req, Qt::Key_Escape);
    settle();
    EXPECT_TRUE(art) << "Escape outside the composer leaves it with no notice too";
    click(button("Post"));
    if (c.failure_after_post) {
      const unsigned short listening = port;
      port = testing::closed_port();
      printed_by_click(button("Search"));
      port = listening;
    }
    ASSERT_TRUE(notice->isVisible());
    click(canc);
    EXPECT_EQ(notice->isVisible(), c.failure_after_post);
    if (notice->isVisible()) {
      QTest::keyClick(req, Qt::Key_Escape);
      settle();
      EXPECT_FALSE(notice->isVisible()) << "Escape with no composer open";
      EXPECT_EQ(QApplication::focusWidget(), req);
    }
  }
}

// After a refusal the keyboard is still in the article: Escape, as one
// closes a message, closes the notice and keeps what was typed; only the
// next Escape cancels the composer.
TEST_F(MainViewTest, EscapeDismissesTheNoticeBeforeItCancelsTheComposer) {
  req->setText(QStringLiteral("x"));
  click(button("Post"));
  QTest::keyClicks(art, "my article");
  board->set_script(testing::replying("Not stored: a post needs a name.\n"));
  testing::printed_by([] {
    QTest::keyClick(art, Qt::Key_Return);
    settle();
  });
  ASSERT_TRUE(notice->isVisible());
  ASSERT_EQ(QApplication::focusWidget(), art);
  QTest::keyClick(art, Qt::Key_Escape);
  settle();
  EXPECT_FALSE(notice->isVisible());
  ASSERT_TRUE(art);
  EXPECT_EQ(art->text(), "my article");
  QTest::keyClick(art, Qt::Key_Escape);
  settle();
  EXPECT_FALSE(art);
}

// Replies of every height, under a name with and without "_": Post brings
// the composer into sight, above the notice, and the keyboard into it, in
// the window as it is: the reply gives up height to it, cut at its bottom,
// and has it back when the composer goes.
TEST_F(MainViewTest, PostBringsTheComposerIntoSightAsTheReplyGivesUpHeight) {
  bool reply_cut = false;
  for (const char* name : {"bob", "bob_smith"}) {
    for (int lines = 0; lines < 30; ++lines) {
      SCOPED_TRACE(std::string(name) + ", " + std::to_string(lines) + " lines");
      std::string reply;
      for (int i = 0; i < lines; ++i) {
        reply += "line " + std::to_string(i) + "\n";
      }
      board->set_script(testing::replying(reply));
      printed_by_click(button("Home"));
      const QString shown = out->text();
      req->setText(QString::fromLatin1(name));
      click(button("Post"));
      ASSERT_TRUE(art);
      const int composer_bottom = canc->mapTo(win, QPoint(0, canc->height())).y();
      const int seen_to = notice->isVisible() ? notice->y() : win->height();
      EXPECT_LE(composer_bottom, seen_to) << "the composer is whole in sight";
      EXPECT_EQ(QApplication::focusWidget(), art);
      EXPECT_FALSE(notice->isVisible() && notice_text->text().contains("out of sight"));
      EXPECT_EQ(win->size(), QSize(800, 500)) << "nothing scrolls or grows";
      EXPECT_EQ(out->text(), shown) << "the reply is whole, to a screen reader";
      const QWidget* strip = out->parentWidget();
      reply_cut |= strip->height() < out->height();
      click(canc);
      EXPECT_EQ(strip->height(), out->height()) << "the reply has its height back";
    }
  }
  EXPECT_TRUE(reply_cut) << "a tall reply gave up height";
}

// In a window too short for the composer even with no reply to give up,
// Post says that it is out of sight and leaves the keyboard out of it, and
// Tab passes the composer by, so that nothing is typed and posted
// unseen.
TEST_F(MainViewTest, PostSaysWhenTheComposerIsOutOfSightAndLeavesTheKeyboard) {
  win->resize(800, win->minimumHeight());
  settle();
  for (const char* name : {"bob", "bob_smith"}) {
    SCOPED_TRACE(name);
    req->setText(QString::fromLatin1(name));
    QPushButton* post_button = button("Post");
    post_button->setFocus();
    click(post_button);
    ASSERT_TRUE(art);
    ASSERT_TRUE(notice->isVisible());
    EXPECT_THAT(notice_text->text().toStdString(), HasSubstr("make the window taller"));
    // Where it was, or on the notice's Dismiss when the notice came over it.
    EXPECT_TRUE(QApplication::focusWidget() == post_button ||
                notice->isAncestorOf(QApplication::focusWidget()))
        << "the keyboard stays out of the composer";
    QTest::keyClicks(QApplication::focusWidget(), "typed blind");
    EXPECT_EQ(art->text(), "") << "nothing typed goes into the unseen field";
    for (int i = 0; i < 12; ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      EXPECT_TRUE(QApplication::focusWidget() != art && QApplication::focusWidget() != fin &&
                  QApplication::focusWidget() != canc)
          << "Tab passes the unseen composer by";
    }
    click(canc);
  }
}

// A composer that went out of sight after Post, in a window made too short
// for it, posts nothing typed unseen: Return there says why instead, and,
// once it is in sight again (with a taller reply than before, which gives
// up height to it), posts.
TEST_F(MainViewTest, ReturnInAComposerGoneOutOfSightPostsNothingAndSaysWhy) {
  std::string tall;
  for (int i = 0; i < 40; ++i) {
    tall += "line " + std::to_string(i) + "\n";
  }
  const struct {
    const char* what;
    void (*hide)(ScriptedBoard&, const std::string&);
  } cases[] = {
      {"a shorter window", [](ScriptedBoard&, const std::string&) { win->resize(800, 150); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    board->set_script(testing::replying("short"));
    printed_by_click(button("Home"));
    req->setText(QStringLiteral("olga"));
    click(button("Post"));
    ASSERT_EQ(QApplication::focusWidget(), art) << "in sight at Post";
    QTest::keyClicks(art, "typed unseen");
    c.hide(*board, tall);
    settle();
    req->setFocus();
    for (int i = 0; i < 12; ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      EXPECT_TRUE(QApplication::focusWidget() != art && QApplication::focusWidget() != fin &&
                  QApplication::focusWidget() != canc)
          << "Tab passes the composer by once it is out of sight";
    }
    const std::size_t sent = board->requests().size();
    art->setFocus();
    QTest::keyClick(art, Qt::Key_Return);
    settle();
    EXPECT_EQ(board->requests().size(), sent) << "nothing was posted";
    ASSERT_TRUE(art);
    EXPECT_EQ(art->text(), "typed unseen");
    ASSERT_TRUE(notice->isVisible());
    EXPECT_THAT(notice_text->text().toStdString(), HasSubstr("make the window taller"));
    EXPECT_THAT(notice_text->text().toStdString(), HasSubstr("Home brings back the short index"));

    win->resize(800, 500);
    // A taller reply no longer hides it: the reply gives up height.
    board->set_script(testing::replying(tall));
    printed_by_click(button("Home"));
    ASSERT_TRUE(art);
    board->set_script(testing::replying("Stored post #3 under \"olga\".\n"));
    art->setFocus();
    QTest::keyClick(art, Qt::Key_Return);
    settle();
    EXPECT_EQ(board->requests().back(), "post_olga_typed unseen");
    EXPECT_FALSE(art);
  }
}

// An open composer that Post found out of sight, once the window has been
// made taller, is found in sight by the next Post: the keyboard goes into
// it, and the notice no longer says that it cannot be seen; what it says of
// the name stays. Made shorter again, the next Post says so again.
TEST_F(MainViewTest, PostAgainOnceTheWindowIsTallerFindsTheComposerInSight) {
  std::string tall;
  for (int i = 0; i < 40; ++i) {
    tall += "line " + std::to_string(i) + "\n";
  }
  board->set_script(testing::replying(tall));
  printed_by_click(button("Home"));
  const int too_short = win->minimumHeight();
  win->resize(800, too_short);
  settle();
  for (const char* name : {"bob", "bob_smith"}) {
    SCOPED_TRACE(name);
    req->setText(QString::fromLatin1(name));
    QPushButton* post_button = button("Post");
    post_button->setFocus();
    click(post_button);
    ASSERT_THAT(notice_text->text().toStdString(), HasSubstr("out of sight"));
    ASSERT_NE(QApplication::focusWidget(), art.data());

    win->resize(800, 1600);
    settle();
    click(post_button);
    EXPECT_EQ(QApplication::focusWidget(), art.data());
    const bool underscore = std::string(name).find('_') != std::string::npos;
    EXPECT_EQ(notice->isVisible(), underscore);
    if (notice->isVisible()) {
      EXPECT_THAT(notice_text->text().toStdString(), HasSubstr("will go under \"bob\""));
      EXPECT_THAT(notice_text->text().toStdString(), ::testing::Not(HasSubstr("out of sight")));
    }

    win->resize(800, too_short);
    settle();
    post_button->setFocus();
    click(post_button);
    EXPECT_THAT(notice_text->text().toStdString(), HasSubstr("out of sight"));
    EXPECT_NE(QApplication::focusWidget(), art.data());
    click(canc);
  }
}

// The reply takes the keyboard with Tab after Post, so that it can be
// selected and copied without a mouse.
TEST_F(MainViewTest, TabReachesTheReplyAfterPostAndCopiesIt) {
  board->set_script(testing::replying("first line\nsecond line"));
  printed_by_click(button("Home"));
  QPushButton* post_button = button("Post");
  post_button->setFocus();
  QTest::keyClick(post_button, Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), out.data());
  QApplication::clipboard()->clear();
  QTest::keyClick(out, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(out, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), "result:\nfirst line\nsecond line");
  QTest::keyClick(out, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), req) << "and on round to the request field";
}

// The reply has the context menu of a selectable text, from the mouse and
// from the keyboard: Copy, while something is selected, and Select All.
TEST_F(MainViewTest, TheReplysContextMenuCopiesAndSelectsAll) {
  board->set_script(testing::replying("first line\nsecond line"));
  printed_by_click(button("Home"));
  out->setFocus();
  // Opens the menu as `reason` does, and takes `chosen` from it, if it is
  // there and can be taken; returns the menu's items, and whether each was
  // enabled.
  const auto from_menu = [](QContextMenuEvent::Reason reason, const QString& chosen) {
    QStringList items;
    // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDeleteLeaks)
    QTimer::singleShot(0, [&] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      if (menu == nullptr) {
        return;
      }
      for (QAction* item : menu->actions()) {
        items << item->text() + (item->isEnabled() ? "" : " (off)");
        if (item->text() == chosen && item->isEnabled()) {
          menu->setActiveAction(item);
        }
      }
      QTest::keyClick(menu, menu->activeAction() != nullptr ? Qt::Key_Return : Qt::Key_Escape);
    });
    if (reason == QContextMenuEvent::Mouse) {
      QContextMenuEvent asked(reason, QPoint(4, 4), out->mapToGlobal(QPoint(4, 4)));
      QApplication::sendEvent(out, &asked);
    } else {
      QTest::keyClick(out, Qt::Key_F10, Qt::ShiftModifier);
    }
    settle();
    return items;
  };
  QApplication::clipboard()->clear();
  EXPECT_EQ(from_menu(QContextMenuEvent::Mouse, "Copy"), (QStringList{"Copy (off)", "Select All"}))
      << "nothing is selected yet";
  EXPECT_EQ(QApplication::clipboard()->text(), "");
  EXPECT_EQ(from_menu(QContextMenuEvent::Keyboard, "Select All"),
            (QStringList{"Copy (off)", "Select All"}));
  EXPECT_EQ(out->selectedText().replace(QChar::ParagraphSeparator, u'\n'),
            "result:\nfirst line\nsecond line");
  QAccessibleTextInterface* text = QAccessible::queryAccessibleInterface(out)->textInterface();
  EXPECT_EQ(text->cursorPosition(), out->text().size()) << "the caret went with the selection";
  EXPECT_EQ(from_menu(QContextMenuEvent::Keyboard, "Copy"), (QStringList{"Copy", "Select All"}));
  EXPECT_EQ(QApplication::clipboard()->text(), "result:\nfirst line\nsecond line");
}

// The reply shows that it has the keyboard, as the fields do: a frame in
// the highlight colour round it, gone when the keyboard leaves.
TEST_F(MainViewTest, TheReplyShowsAFocusFrame) {
  board->set_script(testing::replying("first line\nsecond line"));
  printed_by_click(button("Home"));
  const QColor highlight = out->palette().color(QPalette::Highlight);
  const auto framed = [&] {
    const QImage drawn = out->grab().toImage();
    int edge = 0;
    for (const QPoint at :
         {QPoint(0, drawn.height() / 2), QPoint(drawn.width() - 1, 3), QPoint(drawn.width() / 2, 0),
          QPoint(drawn.width() / 2, drawn.height() - 1)}) {
      edge += drawn.pixelColor(at) == highlight ? 1 : 0;
    }
    return edge;
  };
  req->setFocus();
  settle();
  EXPECT_EQ(framed(), 0) << "no frame without the keyboard";
  out->setFocus();
  settle();
  EXPECT_EQ(framed(), 4) << "a frame on every side";
  QTest::keyClick(out, Qt::Key_Tab);
  settle();
  EXPECT_EQ(framed(), 0);
}

// What is pasted into the article is what is sent: line breaks become the
// blanks that the one-line field shows, and a paste is cut only where the
// board would refuse the post, and then the notice says so.
TEST_F(MainViewTest, TheArticleFieldTakesWhatTheBoardTakes) {
  const std::string name = "carol";
  const std::size_t room = std::size_t{64} * 1024 - std::string("post_carol_").size();
  const std::string accented = "\xc3\xa9";  // two bytes of UTF-8
  const struct {
    const char* what;
    std::string pasted;
    std::string sent;
    bool cut;
  } cases[] = {
      {"40,000 characters", std::string(40000, 'a'), std::string(40000, 'a'), false},
      {"exactly the room", std::string(room, 'b'), std::string(room, 'b'), false},
      {"70,000 characters", std::string(70000, 'c'), std::string(room, 'c'), true},
      {"two-byte characters, cut between characters",
       [&] {
         std::string many;
         for (std::size_t i = 0; i < room; ++i) {
           many += accented;
         }
         return many;
       }(),
       [&] {
         std::string fitting;
         for (std::size_t i = 0; i < room / 2; ++i) {
           fitting += accented;
         }
         return fitting;
       }(),
       true},
      {"line breaks of every kind", "one\ntwo\r\nthree\rfour\n", "one two three four ", false},
      {"everything else shown as a blank",
       "tab\tvt\vff\fnel\xc2\x85"
       "nbsp\xc2\xa0"
       "ls\xe2\x80\xa8"
       "ps\xe2\x80\xa9"
       "em\xe2\x80\x83"
       "end",
       "tab vt ff nel nbsp ls ps em end", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    req->setText(QString::fromStdString(name));
    click(button("Post"));
    notice->hide();
    QApplication::clipboard()->setText(QString::fromStdString(c.pasted));
    QTest::keyClick(art, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(art->text().toStdString(), c.sent) << "shown as it will be sent";
    EXPECT_EQ(notice->isVisible(), c.cut);
    if (c.cut) {
      EXPECT_THAT(notice_text->text().toStdString(), HasSubstr("at most 64 KiB"));
    }
    board->set_script(testing::replying("Stored post #1 under \"carol\".\n"));
    printed_by_click(fin);
    EXPECT_EQ(board->requests().back(), "post_" + name + "_" + c.sent);
    EXPECT_FALSE(art) << "the board took it";
  }
}

TEST_F(MainViewTest, KeysPressFocusedButtonsAndEscapeCancelsFromAnywhereInTheComposer) {
  EXPECT_TRUE(out->textInteractionFlags().testFlag(Qt::TextSelectableByKeyboard))
      << "the reply can be selected and copied from the keyboard";
  for (const int key : {Qt::Key_Return, Qt::Key_Enter}) {
    QPushButton* home = button("Home");
    home->setFocus();
    testing::printed_by([&] {
      QTest::keyClick(home, static_cast<Qt::Key>(key));
      settle();
    });
    EXPECT_EQ(board->requests().back(), "index") << key;
    EXPECT_EQ(board->connections(), key == Qt::Key_Return ? 2 : 3);
  }
  req->setText(QStringLiteral("bob"));
  for (const int focused : {0, 1, 2}) {
    click(button("Post"));
    QTest::keyClicks(art, "draft");
    QWidget* element = std::vector<QWidget*>{art, fin, canc}[static_cast<std::size_t>(focused)];
    element->setFocus();
    QTest::keyClick(element, Qt::Key_Escape);
    settle();
    EXPECT_FALSE(art) << "Escape cancels";
  }
  EXPECT_EQ(board->connections(), 3) << "nothing was sent";
}

// A screen reader has each key that the window system sends before the
// window does: Qt's AT-SPI bridge, an application's event filter, hands it
// over and passes on only the keys that the screen reader leaves. This one
// stands in for a screen reader that takes `taken`, as Orca takes Enter on
// the keypad (where am I) and Escape (which ends its learn mode).
struct ScreenReaderTaking final : QObject {
  explicit ScreenReaderTaking(std::vector<int> keys) : taken(std::move(keys)) {
    QCoreApplication::instance()->installEventFilter(this);
  }
  ScreenReaderTaking(const ScreenReaderTaking&) = delete;
  ScreenReaderTaking& operator=(const ScreenReaderTaking&) = delete;
  ~ScreenReaderTaking() override { QCoreApplication::instance()->removeEventFilter(this); }
  bool eventFilter(QObject* /*receiver*/, QEvent* event) override {
    if (!event->spontaneous() ||
        (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)) {
      return false;
    }
    return std::find(taken.begin(), taken.end(), static_cast<QKeyEvent*>(event)->key()) !=
           taken.end();
  }
  std::vector<int> taken;
};

// Keys as the window system sends them, through the window: those that a
// screen reader takes press no button and cancel nothing, wherever the
// keyboard is; Return, which it leaves, presses the focused button as ever.
TEST_F(WindowTest, KeysThatAScreenReaderTakesReachNoAction) {
  ScriptedBoard board(testing::replying("the index"));
  serie->setText(QStringLiteral("127.0.0.1"));
  episodio->setText(QString::number(board.port()));
  const auto through_window = [](Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
    return testing::printed_by([&] {
      QTest::keyClick(win->windowHandle(), key, modifiers);
      settle();
    });
  };
  {
    const ScreenReaderTaking reader({Qt::Key_Enter, Qt::Key_Escape});
    but->setFocus();
    through_window(Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_TRUE(but) << "Connect was not pressed";
    EXPECT_EQ(board.connections(), 0);
  }
  through_window(Qt::Key_Return);
  ASSERT_TRUE(req) << "Return presses Connect";

  // A name with "_" has Post say so: a notice that Escape would dismiss.
  req->setText(QStringLiteral("a_b"));
  click(button("Post"));
  QTest::keyClicks(art, "draft");
  ASSERT_TRUE(notice->isVisible());
  {
    const ScreenReaderTaking reader({Qt::Key_Enter, Qt::Key_Escape});
    for (QWidget* focused :
         std::initializer_list<QWidget*>{button("Home"), button("Search"), button("Post"), fin,
                                         canc, notice->findChild<QPushButton*>(), art, req}) {
      focused->setFocus();
      through_window(Qt::Key_Enter, Qt::KeypadModifier);
      through_window(Qt::Key_Escape);
      const auto* pushed = qobject_cast<QPushButton*>(focused);
      EXPECT_EQ(QApplication::focusWidget(), focused)
          << (pushed ? pushed->text() : focused->accessibleName()).toStdString();
    }
    EXPECT_EQ(board.connections(), 1) << "nothing was sent";
    ASSERT_TRUE(art) << "the composer stays";
    EXPECT_EQ(art->text(), "draft");
    EXPECT_TRUE(notice->isVisible());
  }
  fin->setFocus();
  through_window(Qt::Key_Return);
  EXPECT_EQ(board.requests().back(), "post_a_b_draft") << "Return presses Upload";
}

}  // namespace
}  // namespace quorvel
