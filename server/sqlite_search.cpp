#include "sqlite_search.hpp"

#include <utf8.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "protocol.hpp"
#include "sqlite_db.hpp"
#include "wire/utf8.hpp"

namespace quorvel::board::sqlite {

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Trigrams are added, rarest first, until the posts expected to hold them
// all are this few, or there are this many of them: each costs a reading of
// the posts that hold it.
constexpr double few_enough_posts = 50;
constexpr std::size_t most_trigrams_looked_up = 4;
// A lookup by trigrams that leaves this many posts or more to check is not
// made: a phrase, whose positions rule most posts out without reading
// them, costs less. Trigrams that each seem rare may come together far more
// often than their shares say, as those of one word do: the posts that hold
// them all are found first, up to this many, and then each is read and
// checked.
constexpr int most_posts_to_check = 500;
// How many of SQLite's steps a query takes between two looks at its bound.
constexpr int steps_between_looks = 1000;

// Each character of `text`, as the index's trigram tokenizer folds it:
// the first of each trigram, and the last two of the last one.
std::vector<char32_t> trigram_folded(sqlite3* db, const std::string& text) {
  fts5_api* api = nullptr;
  sqlite3_stmt* ask = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &ask, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(ask, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(ask);
  }
  sqlite3_finalize(ask);
  void* context = nullptr;
  fts5_tokenizer trigram{};
  Fts5Tokenizer* tokenizer = nullptr;
  const char* options[] = {"case_sensitive", "0"};
  if (api == nullptr || api->xFindTokenizer(api, "trigram", &context, &trigram) != SQLITE_OK ||
      trigram.xCreate(context, options, 2, &tokenizer) != SQLITE_OK) {
    throw std::runtime_error("this SQLite has no FTS5 trigram tokenizer");
  }
  struct Collected {
    std::vector<char32_t> folded;
    std::string last;
  } collected;
  const auto token = [](void* into, int, const char* bytes, int size, int, int) {
    auto& c = *static_cast<Collected*>(into);
    c.last.assign(bytes, static_cast<std::size_t>(size));
    c.folded.push_back(utf8::unchecked::peek_next(c.last.begin()));
    return SQLITE_OK;
  };
  trigram.xTokenize(tokenizer, &collected, FTS5_TOKENIZE_DOCUMENT, text.data(),
                    static_cast<int>(text.size()), token);
  trigram.xDelete(tokenizer);
  auto rest = collected.last.begin();
  utf8::unchecked::next(rest);
  while (rest != collected.last.end()) {
    collected.folded.push_back(utf8::unchecked::next(rest));
  }
  return collected.folded;
}

constexpr char32_t last_with_case = 0x20000;

}  // namespace

Lookup lookup_for(std::string_view text) {
  const std::size_t count = characters(text);
  if (count < 3) {
    return Lookup::newest_posts;
  }
  return count > piece_characters || text.find_first_of(" \t\r\n") != std::string::npos
             ? Lookup::rarest_trigrams
             : Lookup::phrase;
}

std::string as_phrase(std::string_view text) {
  std::string phrase = "\"";
  for (const char c : text) {
    phrase += c;
    if (c == '"') {
      phrase += '"';
    }
  }
  return phrase + "\"";
}

std::string_view piece_to_look_up(std::string_view text) {
  std::vector<std::size_t> starts;  // the byte where each character starts
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (starts_character(text[i])) {
      starts.push_back(i);
    }
  }
  const std::size_t count = starts.size();
  if (count <= piece_characters) {
    return text;
  }
  starts.push_back(text.size());
  const auto trigram = [&](std::size_t i) {
    return text.substr(starts[i], starts[i + 3] - starts[i]);
  };
  std::unordered_map<std::string_view, int> in_piece;
  const std::size_t trigrams = piece_characters - 2;
  for (std::size_t i = 0; i < trigrams; ++i) {
    ++in_piece[trigram(i)];
  }
  std::size_t best = 0;
  std::size_t most = in_piece.size();
  for (std::size_t first = 1; first + piece_characters <= count; ++first) {
    if (--in_piece[trigram(first - 1)] == 0) {
      in_piece.erase(trigram(first - 1));
    }
    ++in_piece[trigram(first + trigrams - 1)];
    if (in_piece.size() > most) {
      most = in_piece.size();
      best = first;
    }
  }
  return text.substr(starts[best], starts[best + piece_characters] - starts[best]);
}

std::vector<std::string_view> trigrams_to_weigh(std::string_view folded) {
  std::vector<std::size_t> starts;  // the byte where each character starts
  for (std::size_t i = 0; i < folded.size(); ++i) {
    if (starts_character(folded[i])) {
      starts.push_back(i);
    }
  }
  starts.push_back(folded.size());
  std::vector<std::string_view> trigrams;
  std::unordered_set<std::string_view> weighed;
  for (std::size_t i = 0; i + 3 < starts.size(); ++i) {
    const std::string_view trigram = folded.substr(starts[i], starts[i + 3] - starts[i]);
    if (weighed.insert(trigram).second) {
      trigrams.push_back(trigram);
    }
  }
  return trigrams;
}

double trigram_share(const std::vector<long long>& holding, long long newest) {
  const auto seen = static_cast<std::size_t>(trigram_sample);
  return static_cast<double>(holding.size()) /
         static_cast<double>(holding.size() < seen ? newest : newest - holding.back() + 1);
}

TrigramChoice rarest_of(std::vector<std::pair<double, std::string>> shares, long long posts) {
  std::sort(shares.begin(), shares.end());
  TrigramChoice chosen{{}, static_cast<double>(posts)};
  for (std::size_t i = 0; i < shares.size() && i < most_trigrams_looked_up &&
                          (i == 0 || chosen.expected_posts > few_enough_posts);
       ++i) {
    chosen.trigrams.push_back(std::move(shares[i].second));
    chosen.expected_posts *= shares[i].first;
  }
  chosen.too_many = chosen.expected_posts > most_posts_to_check;
  return chosen;
}

Outcome<std::optional<TrigramChoice>> choose_trigrams(
    std::string_view folded, long long newest, std::size_t most_weighed,
    const std::function<Outcome<std::vector<long long>>(std::string_view)>& weigh) {
  std::vector<std::pair<double, std::string>> shares;  // of the posts, and the trigram
  const std::vector<std::string_view> trigrams = trigrams_to_weigh(folded);
  for (auto trigram = trigrams.begin(); trigram != trigrams.end() && shares.size() < most_weighed;
       ++trigram) {
    const std::vector<long long> holding = QUORVEL_TRY(weigh(*trigram));
    if (holding.empty()) {
      return {std::nullopt};
    }
    shares.emplace_back(trigram_share(holding, newest), *trigram);
    if (holding.size() < static_cast<std::size_t>(trigram_sample)) {
      break;  // every post that holds it is known
    }
  }
  return std::optional(rarest_of(std::move(shares), newest));
}

Folding::Folding(sqlite3* db) : below_(0x10000) {
  for (char32_t c = 0; c < below_.size(); ++c) {
    below_[c] = c;
  }
  std::string every;
  for (char32_t c = 1; c < last_with_case; ++c) {
    if (c < 0xD800 || c > 0xDFFF) {
      utf8::unchecked::append(c, std::back_inserter(every));
    }
  }
  char32_t c = 1;
  for (const char32_t to : trigram_folded(db, every)) {
    if (c < below_.size()) {
      below_[c] = to;
    } else if (to != c) {
      above_.emplace_back(c, to);
    }
    c = c == 0xD7FF ? 0xE000 : c + 1;
  }
}

void Folding::fold(std::string_view text, std::string& out) const {
  const auto* at = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = at + text.size();
  while (at < end) {
    if (*at < 0x80) {
      out.push_back(static_cast<char>(below_[*at++]));
      continue;
    }
    const auto* next = at;
    std::uint32_t c = 0;
    if (utf8::internal::validate_next(next, end, c) != utf8::internal::UTF8_OK) {
      out.push_back(static_cast<char>(*at++));
      continue;
    }
    utf8::unchecked::append(of(c), std::back_inserter(out));
    at = next;
  }
}

std::string Folding::folded(std::string_view text) const {
  std::string out;
  fold(text, out);
  return out;
}

char32_t Folding::of(char32_t c) const {
  if (c < below_.size()) {
    return below_[c];
  }
  const auto found = std::lower_bound(above_.begin(), above_.end(), std::pair(c, char32_t{0}));
  return found != above_.end() && found->first == c ? found->second : c;
}

namespace {

// folded_has(text, folded): whether `text`, folded, holds `folded`. For the
// posts' columns, in the statements below.
void folded_has(sqlite3_context* context, int, sqlite3_value** values) {
  const auto* folding = static_cast<const Folding*>(sqlite3_user_data(context));
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
  const auto* wanted = static_cast<const char*>(sqlite3_value_blob(values[1]));
  const int wanted_size = sqlite3_value_bytes(values[1]);
  if (text == nullptr || wanted == nullptr) {
    sqlite3_result_int(context, 0);
    return;
  }
  thread_local std::string folded;
  folded.clear();
  folding->fold(std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(values[0]))),
                folded);
  sqlite3_result_int(context, ::memmem(folded.data(), folded.size(), wanted,
                                       static_cast<std::size_t>(wanted_size)) != nullptr);
}

// One reader thread's connection and its statements. While a search runs,
// every query and every wait for a lock gives up once the search's bound
// says so.
struct Reader {
  Reader(const std::string& path, const Folding& folding)
      : db(open_database(path, SQLITE_OPEN_READWRITE)), folding(folding) {
    sqlite3_create_function_v2(
        db.get(), "folded_has", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
        const_cast<Folding*>(&folding), folded_has, nullptr, nullptr, nullptr);
    holding = prepare(db.get(),
                      "SELECT rowid FROM posts_text WHERE posts_text MATCH ?1"
                      " ORDER BY rowid DESC LIMIT ?2");
    newest_id = prepare(db.get(), "SELECT max(id) FROM posts");
    mentioning = prepare(db.get(),
                         "SELECT name, article FROM posts WHERE id = ?1 AND name <> ?2"
                         " AND (folded_has(name, ?3) OR folded_has(article, ?3))");
    named = prepare(db.get(),
                    "SELECT name, article FROM posts WHERE name = ?1"
                    " ORDER BY id DESC LIMIT ?2");
    mentions = prepare(db.get(),
                       "SELECT name, article FROM posts_text"
                       " WHERE posts_text MATCH ?1 AND name <> ?2"
                       " AND (?4 IS NULL OR folded_has(name, ?4) OR folded_has(article, ?4))"
                       " ORDER BY rowid DESC LIMIT ?3");
    newest_mentions = prepare(db.get(),
                              "SELECT name, article FROM posts"
                              " WHERE id > (SELECT max(id) FROM posts) - ?3 AND name <> ?1"
                              " AND (folded_has(name, ?4) OR folded_has(article, ?4))"
                              " ORDER BY id DESC LIMIT ?2");
    run(db.get(), "PRAGMA query_only = 1");
    sqlite3_progress_handler(db.get(), steps_between_looks, give_up_now, this);
    sqlite3_busy_handler(db.get(), wait_for_lock, this);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Sets bound while it looks `job` up.
  Outcome<Searched> search(const SearchJob& job) {
    bound = &job.bound;
    Outcome<Searched> found = look_up(job.text, job.how_many);
    bound = nullptr;
    if (!found.done() && job.bound.passed()) {
      return StoreOutcome{StoreOutcome::Kind::stopped, ""};
    }
    return found;
  }

  // The posts named `text`, then those that mention it: how_many in all.
  Outcome<Searched> look_up(std::string_view text, int how_many) {
    Searched result;
    const auto add = [&result](bool exact) {
      return [&result, exact](sqlite3_stmt* s) {
        result.found.push_back({column_text(s, 0), column_text(s, 1), exact});
      };
    };
    bind_text(named.get(), 1, text);
    sqlite3_bind_int(named.get(), 2, how_many);
    QUORVEL_TRY(each_row(db.get(), named.get(), add(true)));
    const int more = how_many - static_cast<int>(result.found.size());
    if (more <= 0) {
      return result;
    }
    const std::string folded = folding.folded(text);
    const Lookup lookup = lookup_for(text);
    std::optional<std::vector<long long>> rarest;
    if (lookup == Lookup::rarest_trigrams) {
      rarest = QUORVEL_TRY(rarest_trigrams(folded));
    }
    if (rarest) {
      // Every post that holds the rarest trigrams is known: each is read
      // on its own, newest first, rather than found again.
      for (auto id = rarest->begin();
           id != rarest->end() && result.found.size() < static_cast<std::size_t>(how_many); ++id) {
        sqlite3_bind_int64(mentioning.get(), 1, *id);
        bind_text(mentioning.get(), 2, text);
        bind_text(mentioning.get(), 3, folded);
        QUORVEL_TRY(each_row(db.get(), mentioning.get(), add(false)));
      }
    } else if (lookup != Lookup::newest_posts) {
      const std::string_view piece = piece_to_look_up(text);
      bind_text(mentions.get(), 1, as_phrase(piece));
      bind_text(mentions.get(), 2, text);
      sqlite3_bind_int(mentions.get(), 3, more);
      if (piece.size() < text.size()) {
        bind_text(mentions.get(), 4, folded);
      } else {
        sqlite3_bind_null(mentions.get(), 4);
      }
      QUORVEL_TRY(each_row(db.get(), mentions.get(), add(false)));
    } else {
      bind_text(newest_mentions.get(), 1, text);
      sqlite3_bind_int(newest_mentions.get(), 2, more);
      sqlite3_bind_int64(newest_mentions.get(), 3, short_text_window);
      bind_text(newest_mentions.get(), 4, folded);
      QUORVEL_TRY(each_row(db.get(), newest_mentions.get(), add(false)));
      result.newest_only = true;
    }
    return result;
  }

  // The newest posts that `query` finds, up to `most` of them, newest
  // first.
  Outcome<std::vector<long long>> newest_found(const std::string& query, int most) {
    std::vector<long long> ids;
    bind_text(holding.get(), 1, query);
    sqlite3_bind_int(holding.get(), 2, most);
    QUORVEL_TRY(each_row(db.get(), holding.get(),
                         [&](sqlite3_stmt* s) { ids.push_back(sqlite3_column_int64(s, 0)); }));
    return ids;
  }

  // Every post that holds the rarest trigrams of `folded`, newest first;
  // none when they are too many to check, and then the phrase is asked for.
  Outcome<std::optional<std::vector<long long>>> rarest_trigrams(std::string_view folded) {
    long long newest = 0;
    QUORVEL_TRY(each_row(db.get(), newest_id.get(),
                         [&](sqlite3_stmt* s) { newest = sqlite3_column_int64(s, 0); }));
    std::unordered_map<std::string_view, std::vector<long long>> weighed;  // each once
    const auto weigh = [&](std::string_view trigram) -> Outcome<std::vector<long long>> {
      if (const auto known = weighed.find(trigram); known != weighed.end()) {
        return known->second;
      }
      // A weighing takes too few of SQLite's steps to look at the bound,
      // and a long text has thousands.
      if (give_up_now(this) != 0) {
        return StoreOutcome{StoreOutcome::Kind::stopped, ""};
      }
      return weighed[trigram] = QUORVEL_TRY(newest_found(as_phrase(trigram), trigram_sample));
    };
    const std::size_t different = trigrams_to_weigh(folded).size();
    const auto found_by = [&](const TrigramChoice& choice) {
      std::string query;
      for (const std::string& trigram : choice.trigrams) {
        query += (query.empty() ? "" : " AND ") + as_phrase(trigram);
      }
      return all_found(query, newest);
    };
    const std::vector<long long> none;  // no post holds the text
    std::optional<TrigramChoice> choice =
        QUORVEL_TRY(choose_trigrams(folded, newest, trigrams_weighed_first, weigh));
    bool all_weighed = weighed.size() == different;
    // Weighing a trigram costs about what checking a post does, and an AND
    // that finds few posts reads the whole of its trigrams' lists: the
    // others are weighed first when they are fewer than the posts expected,
    // as the common words before a rare one leave hundreds.
    if (choice && !all_weighed &&
        (choice->too_many ||
         choice->expected_posts > static_cast<double>(different - weighed.size()))) {
      choice = QUORVEL_TRY(choose_trigrams(folded, newest, different, weigh));
      all_weighed = true;
    }
    if (!choice) {
      return std::optional(none);
    }
    std::optional<std::vector<long long>> found;
    if (!choice->too_many) {
      found = QUORVEL_TRY(found_by(*choice));
    }
    // Trigrams that come together more often than their shares say leave
    // too many: before the phrase, whose cost grows with the board, every
    // trigram is weighed.
    if (!found && !all_weighed) {
      const std::optional<TrigramChoice> every =
          QUORVEL_TRY(choose_trigrams(folded, newest, different, weigh));
      if (!every) {
        return std::optional(none);
      }
      if (!every->too_many && every->trigrams != choice->trigrams) {
        found = QUORVEL_TRY(found_by(*every));
      }
    }
    return found;
  }

  // Every post that `query` finds, newest first, unless they are too many
  // to check: most_posts_to_check or more, or, told from the newest
  // trigram_sample of them as a trigram's share is, as many among the newest
  // posts as would make more. None then.
  Outcome<std::optional<std::vector<long long>>> all_found(const std::string& query,
                                                           long long newest) {
    std::vector<long long> ids;
    bind_text(holding.get(), 1, query);
    sqlite3_bind_int(holding.get(), 2, most_posts_to_check);
    const auto most = static_cast<std::size_t>(most_posts_to_check);
    const auto seen = static_cast<std::size_t>(trigram_sample);
    bool too_many = false;
    int step = SQLITE_ROW;
    while (!too_many && (step = sqlite3_step(holding.get())) == SQLITE_ROW) {
      ids.push_back(sqlite3_column_int64(holding.get(), 0));
      too_many = ids.size() >= most ||
                 (ids.size() == seen && static_cast<double>(seen) * static_cast<double>(newest) /
                                                static_cast<double>(newest - ids.back() + 1) >
                                            static_cast<double>(most));
    }
    const bool failed = !too_many && step != SQLITE_DONE;
    const StoreOutcome why = failed ? failed_on(db.get()) : StoreOutcome{};
    sqlite3_reset(holding.get());
    if (failed) {
      return why;
    }
    if (too_many) {
      return {std::nullopt};
    }
    return std::optional(std::move(ids));
  }

  // SQLite's progress handler: a query ends, interrupted, when this says so.
  static int give_up_now(void* reader) {
    const auto& r = *static_cast<const Reader*>(reader);
    return r.bound != nullptr && r.bound->passed() ? 1 : 0;
  }

  // SQLite's busy handler: waits for another program's lock, for
  // lock_patience at most and never past the search's bound.
  static int wait_for_lock(void* reader, int tries) {
    auto& r = *static_cast<Reader*>(reader);
    if (tries == 0) {
      r.waiting_since = steady::now();
    }
    if (give_up_now(reader) != 0 || steady::now() - r.waiting_since >= lock_patience) {
      return 0;
    }
    std::this_thread::sleep_for(std::min<steady::duration>(1ms * (tries + 1), 10ms));
    return 1;
  }

  Database db;
  const Folding& folding;
  const SearchBound* bound = nullptr;  // the running search's, or none between searches
  steady::time_point waiting_since;    // when the present wait for a lock began
  Statement named;
  Statement holding;
  Statement newest_id;
  Statement mentioning;
  Statement mentions;
  Statement newest_mentions;
};

}  // namespace

std::function<Outcome<Searched>(const SearchJob&)> reader_on(const std::string& path,
                                                             const Folding& folding) {
  // Shared only to fit in a std::function: it is the one reader thread's.
  auto reader = std::make_shared<Reader>(path, folding);
  return [reader](const SearchJob& job) { return reader->search(job); };
}

}  // namespace quorvel::board::sqlite
