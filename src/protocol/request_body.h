// Reading a request body off the connection: kept for the handler (in memory up to
// kMaxInMemoryBody, beyond that in an unlinked temporary file) with its bytes leased
// from the spool budget for as long as the request holds it, or read and dropped
// when the handler has no use for it, so that nothing is stored.
#pragma once

#include <cstdint>
#include <memory>

#include "protocol/connection.h"
#include "protocol/http_objects.h"
#include "protocol/request_parser.h"
#include "protocol/spool_budget.h"

namespace mw {

// Thrown while a request is read when the peer ended the stream before the request
// was complete: the connection ends without an answer.
struct PeerEnded {};

class BodyReader {
 public:
  // Decides before any byte of the body is read. `keep` false: the body is read and
  // dropped. A kept body of declared length takes its whole lease from `budget` (none:
  // no bound) at once; a chunked one as it arrives.
  BodyReader(const BodyFraming& framing, int64_t cap, bool keep, SpoolBudget* budget);

  // False when keeping the declared body would pass the budget: the request is to be
  // answered 503 without reading it.
  bool Admitted() const { return admitted_; }

  // Reads the body (throws PeerEnded when the peer leaves half way). Kept: the body
  // positioned at its start, holding the lease until it is destroyed. Dropped:
  // nullptr. A framing error, or a chunked body that outgrows the budget (503):
  // nullptr with error_status set.
  std::unique_ptr<TStream> Read(Connection& conn, int& error_status);

 private:
  BodyFraming framing_;
  int64_t cap_;
  bool keep_;
  SpoolBudget* budget_;
  SpoolBudget::Lease lease_;
  bool admitted_ = true;
};

}  // namespace mw
