#include "protocol.hpp"

#include <algorithm>

#include "character_classes.hpp"
#include "wire/utf8.hpp"

namespace quorvel::board {

namespace {

// Where character number `count` (from 0) of the UTF-8 `text` starts, or
// the end of `text` when it holds no more than `count` characters.
std::size_t character_start(std::string_view text, std::size_t count) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (starts_character(text[at]) && count-- == 0) {
      return at;
    }
  }
  return text.size();
}

}  // namespace

RequestKind classify(std::string_view request) {
  if (request == "index") {
    return RequestKind::index;
  }
  if (request.starts_with(post_prefix)) {
    return RequestKind::post;
  }
  return RequestKind::search;
}

const char* kind_name(RequestKind kind) {
  switch (kind) {
    case RequestKind::index:
      return "index";
    case RequestKind::post:
      return "post";
    case RequestKind::search:
      return "search";
  }
  return "unknown";
}

Post split_post(std::string_view request) {
  const std::string_view rest = request.substr(post_prefix.size());
  const std::size_t separator = rest.find('_');
  if (separator == std::string_view::npos) {
    return {std::string(rest), ""};
  }
  return {std::string(rest.substr(0, separator)), std::string(rest.substr(separator + 1))};
}

std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), starts_character));
}

std::string on_one_line(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  std::size_t marks = 0;  // combining marks on the character before, so far
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, length, valid] = next_code_point(text, i);
    const std::string_view encoded = text.substr(i, length);
    i += length;
    if (is_combining_mark(c)) {
      // A few stack as a script needs them; thousands would cover the
      // lines around.
      if (marks++ < most_combining_marks) {
        shown += encoded;
      }
      continue;
    }
    marks = 0;
    if (c < 0x20U) {
      // U+2400 + c, the control picture of that character.
      shown += "\xe2\x90";
      shown += static_cast<char>(0x80U + c);
    } else if (c == 0x7FU) {
      shown += "\xe2\x90\xa1";  // U+2421 SYMBOL FOR DELETE
    } else if ((c >= 0x80U && c <= 0x9FU) || c == 0x2028U || c == 0x2029U) {
      // C1 controls, NEL among them, which some widgets break lines at, and
      // the line and paragraph separators.
      shown += "\xe2\x90\xa4";  // U+2424 SYMBOL FOR NEWLINE
    } else if (shown_as_mark(c)) {
      // Bidirectional controls, which reorder what follows, and the other
      // characters that show as nothing, which hide in a name.
      shown += "\xe2\x90\xa6";  // U+2426 SYMBOL FOR SUBSTITUTE FORM TWO
    } else {
      shown += encoded;
    }
  }
  return shown;
}

bool shows_something(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint c = next_code_point(text, i);
    if (!draws_nothing(c.value)) {
      return true;
    }
    i += c.length;
  }
  return false;
}

std::string shown_name(std::string_view name) {
  // Each character shows as one character at most, mark or not, so the
  // name can be cut before it is marked.
  if (character_start(name, name_width) == name.size()) {
    return on_one_line(name);
  }
  return on_one_line(name.substr(0, character_start(name, name_width - 1))) +
         "\xe2\x80\xa6";  // U+2026 HORIZONTAL ELLIPSIS
}

std::string home_text(long long post_count, const std::vector<std::string>& newest_names) {
  constexpr std::string_view heading = "Newest:";
  const std::string instructions =
      std::string(
          "\nTo read, type a name or any words in the request field and press Search.\n"
          "To write, ")
          .append(typing_instruction)
          .append("\n");
  std::string text = "QUORVEL board\n\n";
  text += std::to_string(post_count) + (post_count == 1 ? " post" : " posts") + " on the board.\n";
  std::string names;
  for (const auto& name : newest_names) {
    const std::string line = "\n  " + shown_name(name);
    if (text.size() + heading.size() + names.size() + line.size() + 1 + instructions.size() >
        reply_limit) {
      break;
    }
    names += line;
  }
  if (!names.empty()) {
    text += std::string(heading) + names + "\n";
  }
  return text + std::string(instructions);
}

namespace {

// The last line of a search's reply when `more` of the posts that matched
// are not in it; `at_least` says that more than those matched.
std::string more_matched(std::size_t more, bool at_least) {
  if (more == 0) {
    return "";
  }
  return "\nAnd " + std::string(at_least ? "at least " : "") + std::to_string(more) +
         (more == 1 ? " more post" : " more posts") + " matched.\n";
}

}  // namespace

std::string search_text(std::string_view text, const Searched& searched) {
  if (text.empty()) {
    return "Type a post's name, or any words, in the request field, then press Search.\n"
           "Press Home for the newest posts.\n";
  }
  const std::vector<Found>& found = searched.found;
  const std::string shown_text = shown_name(text);
  const std::string scope =
      searched.newest_only
          ? "Only the newest posts were searched for mentions: type 3 or more characters "
            "to search all of them.\n"
          : "";
  if (found.empty()) {
    return std::string(
        cut_at_character("Nothing found for \"" + shown_text + "\".\n" + scope, reply_limit));
  }
  constexpr std::string_view ellipsis = "\xe2\x80\xa6";  // U+2026 HORIZONTAL ELLIPSIS
  const std::size_t beyond = searched.more_beyond ? 1 : 0;
  std::string reply = scope;
  bool any_exact = false;
  bool any_mention = false;
  std::size_t shown = 0;
  for (; shown < found.size(); ++shown) {
    const Found& post = found[shown];
    std::string heading;
    if (post.exact && !any_exact) {
      heading = "Posts named \"" + shown_text + "\":\n";
    } else if (!post.exact && !any_mention) {
      heading =
          (any_exact ? "\n" : "") + std::string("Posts that mention \"") + shown_text + "\":\n";
    }
    std::string line = shown_name(post.name) + ": " + on_one_line(post.article) + "\n";
    // Room is kept for the line that says how many are left out after
    // this one, so that a reply that stops at any post can say it.
    const std::size_t kept =
        reply.size() + heading.size() +
        more_matched(found.size() - shown - 1 + beyond, searched.more_beyond).size();
    if (kept + line.size() > reply_limit) {
      if (shown > 0) {
        break;
      }
      // Names and the text searched for are shown within name_width, so a
      // first post always has room for its beginning.
      line = std::string(cut_at_character(line, reply_limit - kept - ellipsis.size() - 1)) +
             std::string(ellipsis) + "\n";
    }
    reply += heading + line;
    any_exact = any_exact || post.exact;
    any_mention = any_mention || !post.exact;
  }
  return reply + more_matched(found.size() - shown + beyond, searched.more_beyond);
}

}  // namespace quorvel::board
