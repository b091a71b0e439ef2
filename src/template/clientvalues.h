// Values chosen by the client (user name, password, headers, parameters, the document,
// file names in listings) kept apart from the page while the tag passes run. Each is
// represented in the page by a placeholder that no tag can read as structure: it holds
// no "|", "(", ")", ";" or line end, so it can neither form a tag nor close or split
// the tag it stands in. After the last pass the escaped values take the placeholders'
// places, so a value shows whole wherever the author's tags put it.
//
// A placeholder is kValueOpen, the value's index in decimal, kValueClose. Both marks
// are bytes that never occur in UTF-8 text: the page and the values of author and
// server arrive as UTF-8 (the file loader decodes to it), and ClientText writes
// either byte as U+FFFD. So neither author text nor a client value can forge one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mw {

inline constexpr char kValueOpen = '\xFE';
inline constexpr char kValueClose = '\xFF';

// A value taken from the client as it is shown in a page: HTML-escaped (& < > " '),
// every "|" written as "&#124;", and the two placeholder marks as U+FFFD, so that it
// can add neither markup nor a tag.
std::string ClientText(std::string_view text);

// Whether `text` holds a placeholder mark (whole or broken).
bool HoldsValueMark(std::string_view text);

// Writes every placeholder mark byte in `text` as U+FFFD.
void ClearValueMarks(std::string& text);

class ClientValues {
 public:
  // Keeps `shown` (the text to put into the page, already escaped) and returns its
  // placeholder.
  std::string Add(std::string shown);
  bool Empty() const { return shown_.empty(); }
  // The bytes of every shown text kept.
  size_t Bytes() const { return bytes_; }

  // `text` with each placeholder written as its shown text; broken marks (a cut or
  // unknown placeholder) are left out.
  std::string Resolved(std::string_view text) const;

  // Puts the shown texts into `page` in place of their placeholders, in one scan (an
  // inserted text is not read again), leaving broken marks out. False, with the page
  // unchanged, when the result would be longer than `limit` bytes.
  bool Insert(std::string& page, size_t limit) const;

  // Removes every placeholder and broken mark from `page`.
  static void Remove(std::string& page);

 private:
  // Appends `text` with the placeholders expanded to `out`; false as soon as `out`
  // would pass `limit`.
  bool Expand(std::string_view text, std::string& out, size_t limit) const;

  std::vector<std::string> shown_;
  size_t bytes_ = 0;
};

}  // namespace mw
