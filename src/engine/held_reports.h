// Progress reports whose totals come from a counting pass run beside the pass that makes them.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine/engine.h"

namespace kelvad {

// What a counting pass finds: the files to extract and their bytes.
struct ExtractTotals {
  uint32_t files = 0;
  uint64_t bytes = 0;
};

// Reports made before the totals are known wait, and go out in order, each with the totals,
// once they are: exactly the reports a counting pass run first would have let through.
class HeldReports {
 public:
  explicit HeldReports(const ExtractRequest& req) : req_(req) {}

  bool have_totals() const { return totals_.has_value(); }
  void set_totals(ExtractTotals t) {
    totals_ = t;
    for (ExtractProgress& p : held_) send(std::move(p));
    held_.clear();
  }
  // Bytes that only the pass making the reports comes to know of (a hard link's copy of a file
  // written before it) join the total, so that what is done never runs past it.
  void add_bytes(uint64_t bytes) { extra_bytes_ += bytes; }
  void add(ExtractProgress p) {
    if (totals_) {
      send(std::move(p));
    } else {
      held_.push_back(std::move(p));
    }
  }

 private:
  void send(ExtractProgress p) {
    p.total_bytes = totals_->bytes + extra_bytes_;
    p.files_total = totals_->files;
    req_.report(p);
  }

  const ExtractRequest& req_;
  std::optional<ExtractTotals> totals_;
  uint64_t extra_bytes_ = 0;
  std::vector<ExtractProgress> held_;
};

}  // namespace kelvad
