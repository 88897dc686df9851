// The TAR-family engine: plain tar, and GZIP, BZIP2 and XZ files that hold a tarball or one
// compressed file (a single stream).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "engine/io/byte_source.h"

namespace kelvad {

inline constexpr std::string_view kNoOutputNameText = "无法确定解压后文件名";

class TarEngine : public ArchiveEngine {
 public:
  TarEngine(std::string path, ArchiveFormat kind) : path_(std::move(path)), kind_(kind) {}

  ArchiveFormat kind() const override { return kind_; }
  [[nodiscard]] Result<std::vector<ArchiveEntry>> list() override;
  [[nodiscard]] Result<ExtractSummary> extract(const ExtractRequest& request) override;

  // True for a compressed single file: fewer than 262 decompressed bytes, or no "ustar" at
  // offset 257 of them. Always false for TAR, which is not read for it.
  [[nodiscard]] Result<bool> is_single_stream() const;
  // The archive file wrapped in the decoder of the engine's kind (the file itself for TAR).
  [[nodiscard]] Result<std::unique_ptr<ByteSource>> open_decoder() const;

 private:
  Result<ExtractSummary> extract_single(const ExtractRequest& request) const;
  Result<ExtractSummary> extract_tarball(const ExtractRequest& request) const;

  std::string path_;
  ArchiveFormat kind_;
};

// The final component of path less its last extension; none for a missing or ".." component.
std::optional<std::string> file_stem(std::string_view path);

}  // namespace kelvad
