// libFuzzer target over the request parsers: the head parser (whole and split at an
// input-chosen point, which must agree), filling the request object, the framing
// decision, Basic authorization, parameters, byte ranges and Accept-Encoding, and the
// chunked decoder fed in pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "protocol/compression.h"
#include "protocol/ranges.h"
#include "protocol/request_parser.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t split = data[0] % (size + 1);
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  mw::RequestHead head;
  mw::RequestHeadParser whole(64);
  mw::ParseResult r = whole.Parse(input, head);

  // The same bytes in two growing pieces give the same answer.
  mw::RequestHead head2;
  mw::RequestHeadParser pieces(64);
  mw::ParseResult r2 = pieces.Parse(input.substr(0, std::min(split, input.size())), head2);
  if (r2.need_more()) r2 = pieces.Parse(input, head2);
  Check(r.status == r2.status);
  if (r.error()) Check(r.error_status == r2.error_status);
  if (r.ok()) Check(r.consumed == r2.consumed && r.consumed <= input.size());

  std::string_view rest = input;
  if (r.ok()) {
    rest = input.substr(r.consumed);
    mw::TIdHTTPRequestInfo request;
    mw::ApplyRequestHead(std::move(head), request);
    mw::CheckRequestHeaders(request);
    mw::BodyFraming framing;
    mw::DecideBodyFraming(request.RawHeaders, 1 << 20, framing);
    mw::ExpectationFor(request.RawHeaders);
    mw::DecodeAuthorization(request);
    mw::DecodeParams(request.QueryParams, request.Params);
    // A range decision stays inside the file; Accept-Encoding is read without harm.
    const int64_t file_size = static_cast<int64_t>(split) * 1000;
    const mw::RangeDecision range = mw::DecideRange(request.Range, file_size);
    if (range.kind == mw::RangeDecision::Kind::kPartial)
      Check(range.first >= 0 && range.first <= range.last && range.last < file_size);
    mw::AcceptsGzip(request.AcceptEncoding);
    mw::IfRangeHolds(request.RawHeaders.Value("If-Range"), 1700000000, request.RawHeaders.Has("If-Range"));
  }

  // The chunked decoder over what follows, whole and in pieces, must agree too.
  mw::ChunkedDecoder one(1 << 20), many(1 << 20);
  std::vector<std::string_view> out_one, out_many;
  mw::ParseResult c1 = one.Feed(rest, out_one);
  mw::ParseResult c2;
  size_t step = split % 7 + 1, fed = 0;
  do {
    std::string_view piece = rest.substr(fed, std::min(step, rest.size() - fed));
    c2 = many.Feed(piece, out_many);
    if (c2.ok()) c2.consumed += fed;
    fed += piece.size();
  } while (c2.need_more() && fed < rest.size());
  Check(c1.status == c2.status);
  if (c1.ok()) Check(c1.consumed == c2.consumed);
  if (c1.ok()) {
    std::string a, b;
    for (auto v : out_one) a.append(v);
    for (auto v : out_many) b.append(v);
    Check(a == b);
  }
  mw::UrlDecode(rest.substr(0, 256));
  return 0;
}
