// The three text primitives of the "||" tag language: finding a tag use and its
// bracketed argument, cutting items off an argument, and replacing a tag text by a
// value. Pure functions over strings; no I/O, no state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mw {

// Finds the first use of the tag whose name `tag` holds on entry (case-sensitive),
// e.g. "||FILESIZE". The "(" after it need not follow the name directly; the
// argument runs to the bracket that balances it, or, when the page ends first, up to
// (not including) the page's last character. On success `argument` holds the
// argument and `tag` the tag text found in the page: name + "(" + argument + ")", or
// name + "(" + argument for an unterminated use. Fails (tag unchanged) when the name
// or a "(" is missing, the argument is empty, or neither tag text occurs in the page.
bool extracttag(std::string_view page, std::string& argument, std::string& tag);

// Cuts the next item off the front of `argument`: the item ends at the first ";" or
// carriage return met at a bracket depth below 2 ("(" adds one, ")" takes one away);
// the argument loses the item and its separator. Without such a separator the item
// is the whole argument and the argument becomes empty. Items are not trimmed.
void splititem(std::string& argument, std::string& item);

// When `tag` occurs in the page (case-sensitive), replaces every use of it by `value`
// and returns true; otherwise leaves the page alone and returns false. A use is the
// tag name matched without regard to case ("A".."Z" and the letters Å Ä Ö Ü) followed
// by the bracket and argument exactly as in `tag`: "||filesize(a.txt)" goes along
// with "||FILESIZE(a.txt)", "||FILESIZE(A.txt)" names another file and stays. An empty
// tag, or a value equal to the tag, changes nothing.
bool replacetag(std::string& page, std::string_view tag, std::string_view value);

// --- Building blocks shared with the processor ------------------------------------

// Lower-cases "A".."Z" and the UTF-8 letters Å Ä Ö Ü byte for byte; the result has
// the same length as the input, so positions carry over.
std::string FoldNordic(std::string_view text);

// Whether `page` holds, at `at`, a text that folds to `folded` (a FoldNordic result).
bool MatchesFoldedAt(std::string_view page, size_t at, std::string_view folded);

// Length of the tag name at the front of a tag text: up to its first "(", or the
// whole text of a plain tag.
size_t TagNameLength(std::string_view tag);

// Whether `page` holds, at `at`, a use of the tag text whose name folds to
// `folded_name` (a FoldNordic result) and whose bracket and argument are `exact`.
bool MatchesTagAt(std::string_view page, size_t at, std::string_view folded_name,
                  std::string_view exact);

// Start offsets of the non-overlapping uses of `tag` in `page` (the name without
// regard to case, the argument exactly, as replacetag matches), scanning from the left.
std::vector<size_t> FindTagUses(std::string_view page, std::string_view tag);

// Replaces the `tag_length` bytes at each of the ascending, non-overlapping
// `positions` by `value`. When `sites` is given it receives the offsets in the new
// page at which each inserted value starts.
void ReplaceAtPositions(std::string& page, const std::vector<size_t>& positions, size_t tag_length,
                        std::string_view value, std::vector<size_t>* sites);

}  // namespace mw
