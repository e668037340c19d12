// The fair floor for the board's posts on PostgreSQL: the least a server
// can do that stores each post it is sent before it answers. On one thread
// and one connection to URI, it accepts, reads a post until its client
// closes the sending side ("post_NAME_ARTICLE", as the board takes it),
// queues it, and commits everything queued while the last batch was out
// with one pipelined INSERT ... SELECT FROM unnest(...), prepared, which
// is a transaction of its own; then it answers each post as the board does
// ("Stored post #N under "NAME".") and closes. Its batches are as full as
// the waiting clients make them, as a board's are. The posts go into the
// posts table of URI, whose schema a board has set up, so that they cost
// the same indexes. It checks nothing and keeps no count, index or notice:
// what the board does beyond this is what it costs over the floor.
// Any other request has a constant reply. Prints its port, then serves
// until killed.
//
//   floor_pg_server URI
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using asio::ip::tcp;

constexpr std::string_view post_prefix = "post_";
// The board's own limit on a request.
constexpr std::size_t request_limit = 4096;
constexpr std::string_view not_a_post = "QUORVEL floor server: posts only.\n";

constexpr const char* store_batch =
    "INSERT INTO posts(name, article) SELECT name, article"
    " FROM unnest($1::text[], $2::text[]) WITH ORDINALITY AS batch(name, article, place)"
    " ORDER BY place RETURNING id";

// One post waiting for its batch's commit, with the client it answers.
struct Waiting {
  std::shared_ptr<tcp::socket> client;
  std::string name;
  std::string article;
};

void add_quoted(std::string& array, std::string_view text) {
  array += array.size() > 1 ? ",\"" : "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      array += '\\';
    }
    array += c;
  }
  array += '"';
}

// The one connection, and what is queued for it and out on it.
class Committer {
 public:
  Committer(asio::io_context& context, const char* uri) : connection_(PQconnectdb(uri), PQfinish) {
    PGconn* connection = connection_.get();
    if (PQstatus(connection) != CONNECTION_OK) {
      throw std::runtime_error(PQerrorMessage(connection));
    }
    PGresult* prepared = PQprepare(connection, "store_batch", store_batch, 2, nullptr);
    const bool ok = PQresultStatus(prepared) == PGRES_COMMAND_OK;
    PQclear(prepared);
    if (!ok || PQsetnonblocking(connection, 1) != 0 || PQenterPipelineMode(connection) != 1) {
      throw std::runtime_error(PQerrorMessage(connection));
    }
    socket_ =
        std::make_unique<asio::posix::stream_descriptor>(context, ::dup(PQsocket(connection)));
  }

  void queue(Waiting waiting) {
    queued_.push_back(std::move(waiting));
    if (out_.empty()) {
      send();
    }
  }

 private:
  void send() {
    out_.swap(queued_);
    std::string names = "{";
    std::string articles = "{";
    for (const Waiting& waiting : out_) {
      add_quoted(names, waiting.name);
      add_quoted(articles, waiting.article);
    }
    names += '}';
    articles += '}';
    const char* values[] = {names.c_str(), articles.c_str()};
    PGconn* connection = connection_.get();
    if (PQsendQueryPrepared(connection, "store_batch", 2, values, nullptr, nullptr, 0) != 1 ||
        PQpipelineSync(connection) != 1) {
      fail();
    }
    flush();
  }

  void flush() {
    const int left = PQflush(connection_.get());
    if (left < 0) {
      fail();
    } else if (left > 0) {
      socket_->async_wait(asio::posix::descriptor_base::wait_write,
                          [this](const asio::error_code&) { flush(); });
    } else {
      socket_->async_wait(asio::posix::descriptor_base::wait_read,
                          [this](const asio::error_code&) { receive(); });
    }
  }

  // Takes the batch's results as they come: its rows, the null that ends
  // them, and the sync's, which ends the batch.
  void receive() {
    PGconn* connection = connection_.get();
    if (PQconsumeInput(connection) != 1) {
      fail();
    }
    while (PQisBusy(connection) == 0) {
      PGresult* result = PQgetResult(connection);
      if (result == nullptr) {
        continue;
      }
      const ExecStatusType status = PQresultStatus(result);
      if (status == PGRES_TUPLES_OK) {
        for (int row = 0; row < PQntuples(result); ++row) {
          ids_.push_back(std::stoll(PQgetvalue(result, row, 0)));
        }
      }
      PQclear(result);
      if (status == PGRES_PIPELINE_SYNC) {
        answer();
        return;
      }
      if (status != PGRES_TUPLES_OK) {
        fail();
      }
    }
    socket_->async_wait(asio::posix::descriptor_base::wait_read,
                        [this](const asio::error_code&) { receive(); });
  }

  // The ids were drawn in the batch's order.
  void answer() {
    if (ids_.size() != out_.size()) {
      fail();
    }
    std::sort(ids_.begin(), ids_.end());
    for (std::size_t i = 0; i < out_.size(); ++i) {
      auto reply = std::make_shared<std::string>("Stored post #" + std::to_string(ids_[i]) +
                                                 " under \"" + out_[i].name + "\".\n");
      auto client = std::move(out_[i].client);
      asio::async_write(*client, asio::buffer(*reply),
                        [client, reply](const asio::error_code&, std::size_t) {});
    }
    out_.clear();
    ids_.clear();
    if (!queued_.empty()) {
      send();
    }
  }

  // A floor that cannot store measures nothing.
  [[noreturn]] void fail() { throw std::runtime_error(PQerrorMessage(connection_.get())); }

  std::unique_ptr<PGconn, void (*)(PGconn*)> connection_;
  std::unique_ptr<asio::posix::stream_descriptor> socket_;
  std::vector<Waiting> queued_;
  std::vector<Waiting> out_;
  std::vector<long long> ids_;
};

// A request that is not a post, such as HAProxy's readiness check of an
// index, has a constant reply to its first read.
asio::awaitable<void> take_post(std::shared_ptr<tcp::socket> client, Committer& committer) {
  // A client that goes away is no failure of the floor's.
  asio::error_code ended;
  std::string request(request_limit, '\0');
  request.resize(co_await client->async_read_some(
      asio::buffer(request), asio::redirect_error(asio::use_awaitable, ended)));
  if (ended) {
    co_return;
  }
  if (!request.starts_with(post_prefix.substr(0, std::min(request.size(), post_prefix.size())))) {
    co_await asio::async_write(*client, asio::buffer(not_a_post),
                               asio::redirect_error(asio::use_awaitable, ended));
    co_return;
  }
  co_await asio::async_read(*client, asio::dynamic_buffer(request, request_limit),
                            asio::redirect_error(asio::use_awaitable, ended));
  if (ended != asio::error::eof || !request.starts_with(post_prefix)) {
    co_return;
  }
  const std::string_view rest = std::string_view(request).substr(post_prefix.size());
  const std::size_t separator = rest.find('_');
  if (separator == std::string_view::npos) {
    co_return;
  }
  committer.queue({std::move(client), std::string(rest.substr(0, separator)),
                   std::string(rest.substr(separator + 1))});
}

asio::awaitable<void> accept_all(tcp::acceptor& acceptor, Committer& committer) {
  for (;;) {
    auto client =
        std::make_shared<tcp::socket>(co_await acceptor.async_accept(asio::use_awaitable));
    asio::co_spawn(acceptor.get_executor(), take_post(std::move(client), committer),
                   [](const std::exception_ptr& failed) {
                     if (failed) {
                       std::rethrow_exception(failed);
                     }
                   });
  }
}

}  // namespace

// A database that cannot be reached or refuses a batch ends the run with
// its reason.
int main(int argc, char* argv[]) try {
  if (argc != 2) {
    std::fprintf(stderr, "usage: floor_pg_server URI\n");
    return 2;
  }
  asio::io_context context(1);
  Committer committer(context, argv[1]);
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  asio::co_spawn(context, accept_all(acceptor, committer), asio::detached);
  std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  context.run();
} catch (const std::exception& failure) {
  std::fprintf(stderr, "floor_pg_server: %s\n", failure.what());
  return 1;
}
