#pragma once
// Constants shared by every unit of both programs.

namespace telmora {

// The product word; the log upload puts it into its object keys.
inline constexpr const char* kProductName = "telmora";

// Version of both programs; the log upload puts it into its object keys.
inline constexpr const char* kProgramVersion = "2.1.1";

// 10 / ln 10 as a 32-bit float: turns a natural logarithm of power into decibels.
inline constexpr float kDecibelFactor = static_cast<float>(4.342944819032518);

}  // namespace telmora
