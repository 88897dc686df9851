// BZIP2 decoding over libbz2.
#pragma once

#include <memory>

#include "engine/io/byte_source.h"

namespace kelvad {

class Bzip2Source : public ByteSource {
 public:
  // Damaged data gives "i/o error"; input that ends early gives the truncated-stream text.
  [[nodiscard]] static Result<std::unique_ptr<Bzip2Source>> create(std::unique_ptr<ByteSource> upstream);
  ~Bzip2Source() override;
  Bzip2Source(const Bzip2Source&) = delete;
  Bzip2Source& operator=(const Bzip2Source&) = delete;
  [[nodiscard]] Result<size_t> read(std::span<std::byte> buf) override;

 private:
  struct State;
  explicit Bzip2Source(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace kelvad
