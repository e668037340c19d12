// Which characters a reply cannot show as they are: those that show as
// nothing, and the marks that stack on the character before them.
#pragma once

namespace quorvel::board {

// Zero-width and format characters, the bidirectional controls among them,
// and the letters that show as blank: a name made of them looks empty, or
// like another name.
bool shows_as_nothing(char32_t c);

// A mark that combines with the character before it, drawn on or around it
// rather than beside it.
bool is_combining_mark(char32_t c);

}  // namespace quorvel::board
