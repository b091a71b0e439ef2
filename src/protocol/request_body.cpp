// Request bodies: spooled to memory or a temporary file under a lease from the spool
// budget, or read and dropped.
#include "protocol/request_body.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/file_stream.h"
#include "protocol/limits.h"

namespace mw {
namespace {

// Collects a body in memory and moves it to an unlinked temporary file once it
// outgrows kMaxInMemoryBody; or, dropping, only counts it.
class BodySpool {
 public:
  BodySpool(int64_t expected, bool keep) {
    if (!keep) return;
    if (expected > kMaxInMemoryBody) {
      ToFile();
    } else {
      auto m = std::make_unique<TMemoryStream>();
      if (expected > 0) m->MutableData().reserve(static_cast<size_t>(expected));
      memory_ = m.get();
      stream_ = std::move(m);
    }
  }
  void Append(std::string_view data) {
    if (data.empty() || !stream_) return;
    if (memory_ && static_cast<int64_t>(memory_->Data().size() + data.size()) > kMaxInMemoryBody) {
      std::string held = std::move(memory_->MutableData());
      ToFile();
      Write(held);
    }
    Write(data);
  }
  std::unique_ptr<TStream> Take() {
    if (stream_) stream_->Seek(0);
    return std::move(stream_);
  }

 private:
  void ToFile() {
    auto f = TFileStream::CreateTemporary();
    if (!f) throw std::runtime_error("Could not create a temporary file for the request body.");
    memory_ = nullptr;
    stream_ = std::move(f);
  }
  void Write(std::string_view data) {
    if (stream_->Write(data.data(), static_cast<int64_t>(data.size())) != static_cast<int64_t>(data.size()))
      throw std::runtime_error("Could not store the request body.");
  }
  std::unique_ptr<TStream> stream_;
  TMemoryStream* memory_ = nullptr;
};

// A kept body and the lease on the bytes it holds: the lease ends with the body.
class LeasedStream : public TStream {
 public:
  LeasedStream(std::unique_ptr<TStream> body, SpoolBudget::Lease lease)
      : body_(std::move(body)), lease_(std::move(lease)) {}
  ~LeasedStream() override {
    body_.reset();  // the temporary file is gone before its bytes are given back
    lease_.Release();
  }
  int64_t Read(char* buffer, int64_t count) override { return body_->Read(buffer, count); }
  int64_t Write(const char* buffer, int64_t count) override { return body_->Write(buffer, count); }
  int64_t Size() const override { return body_->Size(); }
  int64_t Position() const override { return body_->Position(); }
  void Seek(int64_t position) override { body_->Seek(position); }
  bool SendfileSource(int& fd, int64_t& offset) override { return body_->SendfileSource(fd, offset); }
  void Consumed(int64_t bytes) override { body_->Consumed(bytes); }

 private:
  std::unique_ptr<TStream> body_;
  SpoolBudget::Lease lease_;
};

}  // namespace

BodyReader::BodyReader(const BodyFraming& framing, int64_t cap, bool keep, SpoolBudget* budget)
    : framing_(framing), cap_(cap), keep_(keep), budget_(keep ? budget : nullptr) {
  if (budget_ && framing_.kind == BodyFraming::Kind::kLength)
    admitted_ = budget_->Reserve(lease_, framing_.length);
}

std::unique_ptr<TStream> BodyReader::Read(Connection& conn, int& error_status) {
  error_status = 0;
  std::string& in = conn.Input();
  std::unique_ptr<TStream> body;
  if (framing_.kind == BodyFraming::Kind::kLength) {
    BodySpool spool(framing_.length, keep_);
    int64_t left = framing_.length;
    size_t take = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(in.size())));
    spool.Append(std::string_view(in).substr(0, take));
    in.erase(0, take);
    left -= static_cast<int64_t>(take);
    std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(left, kCopyBufferSize)));
    while (left > 0) {
      size_t n = conn.Read(buf.data(), static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size()))));
      if (n == 0) throw PeerEnded{};
      spool.Append(std::string_view(buf.data(), n));
      left -= static_cast<int64_t>(n);
    }
    body = spool.Take();
  } else if (framing_.kind == BodyFraming::Kind::kChunked) {
    ChunkedDecoder decoder(cap_);
    BodySpool spool(0, keep_);
    std::vector<std::string_view> pieces;
    if (budget_) budget_->Reserve(lease_, 0);  // the lease belongs to the budget from now on
    while (true) {
      if (in.empty() && !conn.FillInput()) throw PeerEnded{};
      pieces.clear();
      ParseResult r = decoder.Feed(in, pieces);
      // A body of unknown length takes its lease as it grows, a step at a time.
      if (budget_ && decoder.total() > lease_.bytes()) {
        const int64_t want = std::min(cap_, (decoder.total() / kBodyLeaseStep + 1) * kBodyLeaseStep);
        if (!lease_.GrowTo(std::max(want, decoder.total()))) {
          error_status = 503;
          return nullptr;
        }
      }
      for (std::string_view p : pieces) spool.Append(p);
      if (r.error()) {
        error_status = r.error_status;
        return nullptr;
      }
      if (r.ok()) {
        in.erase(0, r.consumed);
        body = spool.Take();
        break;
      }
      in.clear();
    }
  }
  if (!body) return nullptr;
  if (budget_) body = std::make_unique<LeasedStream>(std::move(body), std::move(lease_));
  return body;
}

}  // namespace mw
