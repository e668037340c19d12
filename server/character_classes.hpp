// Which characters a reply cannot show as they are: those that show as
// nothing, and the marks that stack on the character before them; and
// which draw nothing at all, so that a name of them alone looks blank.
#pragma once

namespace quorvel::board {

// Zero-width and format characters, the bidirectional controls among them,
// and the letters that show as blank, which a reply shows as a mark: a
// name made of them would look empty, or like another name. The joiners
// and the directional marks are not among them: scripts need them (ZWNJ
// in Persian, ZWJ in emoji sequences, RLM and ALM beside Arabic and Hebrew
// punctuation), and a directional mark reorders no more than a letter of
// its direction does.
bool shown_as_mark(char32_t c);

// Controls, white space, default-ignorable characters such as the joiners
// and the variation selectors, and the blank Braille pattern: characters
// that draw nothing, whether a reply shows them as they are or as a mark.
bool draws_nothing(char32_t c);

// A mark that combines with the character before it, drawn on or around it
// rather than beside it.
bool is_combining_mark(char32_t c);

}  // namespace quorvel::board
