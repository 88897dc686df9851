// The default window icon: 512 x 512 RGBA pixels, rows top to bottom, generated at build time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kelvad::config {

inline constexpr int kIconSide = 512;
inline constexpr std::size_t kIconBytes = std::size_t{kIconSide} * kIconSide * 4;

// Defined by the generated asset library.
std::span<const std::uint8_t> default_window_icon();

}  // namespace kelvad::config
